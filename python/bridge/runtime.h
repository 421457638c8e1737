// The process-wide runtime behind the awaitable methods.
//
// Two thread pools: asynchronous workers, which run the native bodies of
// awaitables and never take the interpreter lock, and blocking workers, which
// take the lock to turn a body's result into Python objects and hand it to
// the caller's event loop. The runtime is built by the first awaitable call
// (never at import) and is never torn down: its threads live until the
// process exits.
//
// Interpreter shutdown: a thread that asks for the interpreter lock while the
// interpreter finalizes is killed inside the lock request, which aborts the
// process. So the runtime registers an exit hook with Python's atexit module
// that stops every later hand-over and waits (with the lock released) for
// those already in progress. Work handed over after that is dropped, and the
// Python references it holds are leaked on purpose: without the lock they
// cannot be released safely, and the process is ending anyway.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/thread_pool.hpp>
#include <memory>

#include "python/bridge/hand_over_gate.h"

namespace kavo::py::bridge {

// A piece of work that needs the interpreter lock. run() is called with the
// lock held; the job is destroyed with the lock still held, so its members may
// own Python references.
class GilJob {
 public:
  virtual ~GilJob() = default;
  virtual void run() = 0;
};

class Runtime {
 public:
  // The runtime, built on the first call. Needs the interpreter lock (the
  // exit hook is registered with Python). Returns null with a Python
  // exception set: the panic exception when the threads cannot be started,
  // or the interpreter's error when the exit hook cannot be registered.
  static Runtime* get_or_build();

  // The runtime if some call has built it, else null. Any thread.
  static Runtime* get_if_built();

  asio::thread_pool::executor_type async_executor() { return async_pool_.get_executor(); }

  // Runs `job` on a blocking worker with the interpreter lock held. Any
  // thread; never takes the lock itself. After the exit hook has run the job
  // is dropped unrun and leaked (see above).
  void hand_over(std::unique_ptr<GilJob> job);

  // Stops later hand-overs and waits for those in progress. Called by the
  // exit hook with the lock held; releases the lock while waiting.
  void stop_hand_overs();

 private:
  Runtime();

  void run_job(std::unique_ptr<GilJob> job);

  asio::thread_pool async_pool_;
  asio::thread_pool blocking_pool_;
  HandOverGate gate_;
};

}  // namespace kavo::py::bridge
