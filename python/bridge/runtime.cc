#include "python/bridge/runtime.h"

#include <asio/post.hpp>
#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "python/fatal.h"

namespace kavo::py::bridge {
namespace {

// Results are converted under the interpreter lock, so more blocking workers
// would only queue on the lock; two keep one conversion waiting while another
// runs.
constexpr int kBlockingWorkers = 2;

int async_worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

std::atomic<Runtime*> built{nullptr};

PyObject* exit_hook(PyObject*, PyObject*) {
  if (Runtime* runtime = Runtime::get_if_built()) runtime->stop_hand_overs();
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_kavo_awaitable_runtime_exit", exit_hook, METH_NOARGS,
                             "Stops handing awaitable results to Python at exit."};

bool register_exit_hook() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_New(&exit_hook_def, nullptr);
  PyObject* done = hook ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  return done != nullptr;
}

}  // namespace

Runtime::Runtime() : async_pool_(async_worker_count()), blocking_pool_(kBlockingWorkers) {}

Runtime* Runtime::get_if_built() {
  return built.load(std::memory_order_acquire);
}

Runtime* Runtime::get_or_build() {
  // Callers hold the interpreter lock, which serialises building.
  if (Runtime* runtime = get_if_built()) return runtime;
  if (!register_exit_hook()) return nullptr;
  Runtime* runtime = nullptr;
  try {
    runtime = new Runtime();  // never deleted: its threads live until exit
  } catch (const std::exception& e) {
    raise_panic(std::string("failed to build the awaitable runtime: ") + e.what());
    return nullptr;
  }
  built.store(runtime, std::memory_order_release);
  return runtime;
}

void Runtime::hand_over(std::unique_ptr<GilJob> job) {
  asio::post(blocking_pool_, [this, job = std::move(job)]() mutable { run_job(std::move(job)); });
}

void Runtime::run_job(std::unique_ptr<GilJob> job) {
  if (!gate_.enter()) {
    // Leaked on purpose: releasing its references needs the lock, which a
    // finalizing interpreter no longer hands out safely.
    (void)job.release();
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  try {
    job->run();
  } catch (...) {
    // A job reports its own failures to Python; anything escaping here is a
    // bug, and must not unwind into the thread pool.
    PyErr_SetString(PyExc_SystemError, "awaitable result hand-over failed");
    PyErr_WriteUnraisable(nullptr);
  }
  job.reset();
  PyGILState_Release(gil);
  gate_.leave();
}

void Runtime::stop_hand_overs() {
  gate_.close();
}

}  // namespace kavo::py::bridge
