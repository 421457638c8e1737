// Ref: an owning handle to one Python object reference.
//
// Every PyObject* that C++ code keeps beyond a single expression lives in a
// Ref, so references are released on every exit path. A Ref may only be
// created, copied away or released by a thread that holds the interpreter
// lock; debug builds assert that on release. Native tasks that hold Python
// objects must drop them on a thread that takes the lock first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <utility>

namespace kavo::py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be NULL, e.g. the result of a failed call).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference to a borrowed object (may be NULL).
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller (e.g. as a return value to CPython).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // A new reference for the caller; this handle keeps its own.
  [[nodiscard]] PyObject* new_reference() const noexcept {
    Py_XINCREF(object_);
    return object_;
  }
  void reset() noexcept {
    if (object_ != nullptr) {
      assert(PyGILState_Check());
      Py_DECREF(std::exchange(object_, nullptr));
    }
  }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kavo::py
