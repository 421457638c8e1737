// Instance layout of every class of the module: the object header, a borrow
// flag, the owner thread (thread-bound classes only) and the native value.
//
// The borrow flag lets one body change an object while no other body reads
// it: a shared borrow is refused while an exclusive one is held
// (RuntimeError "Already mutably borrowed"), an exclusive borrow while any
// borrow is held ("Already borrowed"). Borrows last for one body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace kavo::py {

// The calling thread's identity: a number taken from a process-wide counter
// the first time the thread asks, never reused even after the thread ends
// (unlike pthread_t, which a new thread may inherit).
uint64_t current_thread_token() noexcept;

class BorrowFlag {
 public:
  bool try_shared() noexcept {
    int64_t state = state_.load(std::memory_order_relaxed);
    while (state >= 0) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire);
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  static constexpr int64_t kExclusive = -1;
  std::atomic<int64_t> state_{0};  // 0 free, n > 0 shared borrows, kExclusive
};

struct ObjectHeader {
  PyObject_HEAD BorrowFlag borrow;
  uint64_t owner_thread;  // creating thread's token; 0 for classes not bound to a thread
};

template <class T>
struct Instance {
  ObjectHeader header;
  T value;

  static Instance* from(PyObject* object) noexcept { return reinterpret_cast<Instance*>(object); }
};

// Allocates an instance of `type` (a class whose payload is T) through the
// type's allocator and moves `value` in. Returns a new reference, or NULL with
// the allocation's exception set (the value is then released).
template <class T>
PyObject* allocate_instance(PyTypeObject* type, T&& value, bool thread_bound) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* instance = Instance<std::decay_t<T>>::from(object);
  new (&instance->header.borrow) BorrowFlag();
  instance->header.owner_thread = thread_bound ? current_thread_token() : 0;
  new (&instance->value) std::decay_t<T>(std::forward<T>(value));
  return object;
}

// RAII borrows of an instance's value. `ok()` tells whether the borrow was
// granted; when it was not, the RuntimeError is set.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* object) noexcept;
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->release_shared();
  }
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* object) noexcept;
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->release_exclusive();
  }
  bool ok() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace kavo::py
