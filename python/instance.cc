/*
 * Implements the per-thread token and the RAII borrows, which reach an instance's borrow flag by
 * viewing the object as the ObjectHeader that starts every instance.
 */
#include "python/instance.h"

namespace kavo::py {
namespace {

ObjectHeader* header_of(PyObject* object) {
  return reinterpret_cast<ObjectHeader*>(object);
}

}  // namespace

uint64_t current_thread_token() noexcept {
  static std::atomic<uint64_t> next{1};
  // A thread_local initialises once per thread, so each thread draws a single counter value;
  // relaxed order is enough since only uniqueness counts.
  thread_local const uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

SharedBorrow::SharedBorrow(PyObject* object) noexcept : flag_(&header_of(object)->borrow) {
  if (!flag_->try_shared()) {
    // A null flag makes ok() false and keeps the destructor from releasing a borrow that was never
    // taken.
    flag_ = nullptr;
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* object) noexcept : flag_(&header_of(object)->borrow) {
  if (!flag_->try_exclusive()) {
    flag_ = nullptr;
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
}

}  // namespace kavo::py
