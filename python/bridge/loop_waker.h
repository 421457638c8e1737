// Wakes an asyncio event loop from any thread, without the interpreter lock.
//
//   std::shared_ptr<LoopWaker> loop = LoopWaker::of_running_loop();  // lock held
//   ...
//   loop->post(weak_task);  // any thread: task->run_on(loop) soon, on the loop
//
// One waker per loop, made the first time a thread asks for the loop it runs:
// an eventfd that the loop watches with add_reader. post() queues a task and
// writes the eventfd only when the queue was empty, so a burst of posts costs
// the loop one wake-up, after which it runs every queued task on its own
// thread with the lock held. Threads that must not take the interpreter lock
// (the pool thread, the runtime's workers) reach a loop this way instead of
// through call_soon_threadsafe, which needs the lock.
//
// Lifetime: the waker outlives its loop object safely. It holds no Python
// reference, so it may be released on any thread; once the loop is closed
// (or gone) posted tasks are never run, only released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kavo::py::bridge {

class LoopWaker;

// Work that a loop runs when woken.
class LoopTask {
 public:
  virtual ~LoopTask() = default;
  // On the thread of `loop`, which is running, with the interpreter lock held.
  virtual void run_on(const std::shared_ptr<LoopWaker>& loop) = 0;
};

class LoopWaker : public std::enable_shared_from_this<LoopWaker> {
 public:
  // The waker of the loop running in this thread, made at its first use.
  // Lock held. Null with a Python exception set: the RuntimeError of
  // asyncio.get_running_loop() when no loop runs here, or what making the
  // eventfd or add_reader raised.
  static std::shared_ptr<LoopWaker> of_running_loop();

  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;
  ~LoopWaker();

  // The loop (borrowed), or null once the loop object is gone. Lock held.
  PyObject* loop() const { return loop_; }

  // True when the loop can no longer run anything: closed or gone. Lock held;
  // an error asking is printed and counts as closed.
  bool closed() const;

  // Runs `task` on the loop soon, if it still exists then. Any thread; never
  // blocks and never takes the interpreter lock.
  void post(std::weak_ptr<LoopTask> task);

 private:
  struct Registry;
  static PyObject* on_readable(PyObject* capsule, PyObject*);
  static PyObject* on_loop_gone(PyObject* capsule, PyObject*);
  static PyMethodDef on_readable_def_;
  static PyMethodDef on_loop_gone_def_;

  LoopWaker(PyObject* loop, int fd) : loop_(loop), fd_(fd) {}
  void run_tasks();

  PyObject* loop_;  // borrowed; cleared when the loop object goes
  int fd_;
  std::mutex mutex_;  // leaf: guards the two fields below
  std::vector<std::weak_ptr<LoopTask>> tasks_;
  bool signalled_ = false;  // the eventfd was written since the loop last looked
};

}  // namespace kavo::py::bridge
