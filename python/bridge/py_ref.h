// Owning reference to a Python object for native code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <utility>

namespace kavo::py::bridge {

// Holds one strong reference. Every operation that changes the count (copy,
// reset, destruction of a non-empty ref) needs the interpreter lock; debug
// builds assert that it is held. Moving needs no lock, so native code may
// carry a PyRef across threads as long as it is finally released by a thread
// holding the lock (see Runtime::hand_over).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* object) {
    assert(object == nullptr || PyGILState_Check());
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef gone(std::move(*this));
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  void reset() {
    if (object_ == nullptr) return;
    assert(PyGILState_Check());
    Py_DECREF(std::exchange(object_, nullptr));
  }

  // Hands the reference to the caller (a new reference, or null).
  PyObject* release() { return std::exchange(object_, nullptr); }
  // A new reference to the same object.
  PyObject* new_ref() const {
    Py_XINCREF(object_);
    return object_;
  }
  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kavo::py::bridge
