// The gate native threads pass to take the interpreter lock and hand
// something to Python.
//
// A thread that asks for the lock while the interpreter finalizes is killed
// inside the request, which aborts the process. So an exit hook closes the
// gate and waits, with the lock released, for the threads already through;
// threads that come later find it closed and must not ask for the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <condition_variable>
#include <mutex>

namespace kavo::py::bridge {

class HandOverGate {
 public:
  // True when the caller may take the interpreter lock; it calls leave()
  // once it has given the lock back. False once the gate is closed. Any
  // thread.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }

  void leave() {
    {
      std::lock_guard lock(mutex_);
      --inside_;
    }
    left_.notify_all();
  }

  // Closes the gate and waits for the threads inside. Interpreter lock held;
  // released while waiting.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    Py_BEGIN_ALLOW_THREADS;
    {
      std::unique_lock lock(mutex_);
      left_.wait(lock, [this] { return inside_ == 0; });
    }
    Py_END_ALLOW_THREADS;
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace kavo::py::bridge
