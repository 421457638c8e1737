/*
 * Bridges a native body's outcome back to an asyncio future. capture_loop_context records the
 * caller's running loop, a copy of its contextvars context and a new future, and gives the future
 * a done callback that fires a one-shot cancel sender stored in a capsule. When the body ends,
 * complete_future or complete_future_with_panic skip a cancelled future and otherwise post the
 * completer to the loop with call_soon_threadsafe. On the loop thread, the completer checks
 * cancellation again before it calls set_result or set_exception.
 */
#include "python/bridge/awaitable.h"

#include "python/bridge/imports.h"

namespace kavo::py::bridge {
namespace {

using CancelSender = varn::runtime::OneShotSender<detail::Cancelled>;

// panic_exception prepends this to the failure text, so "poisoned lock" becomes "native task
// failed: poisoned lock".
constexpr char kPanicPrefix[] = "native task failed: ";
// PyCapsule_GetPointer fails on a name mismatch, so creating the capsule and both lookups must use
// this same constant.
constexpr char kCancelCapsule[] = "kavo_voice.awaitable_cancel";

// Filled by import_once on the first capture and reused by every later capture.
PyObject* contextvars_copy_context = nullptr;

// Done callback of every bridged future: fires the cancel signal when the
// future was cancelled. Errors are printed and otherwise ignored.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  int is_cancelled = cancelled ? PyObject_IsTrue(cancelled) : -1;
  Py_XDECREF(cancelled);
  // A done callback has no caller to return an error to, so a failing cancelled() call or truth
  // test is printed and None is returned.
  if (is_cancelled < 0) {
    PyErr_WriteUnraisable(future);
    Py_RETURN_NONE;
  }
  if (is_cancelled) {
    // The capsule is the callback's self, so the sender lives exactly as long as the callback
    // object.
    auto* sender = static_cast<CancelSender*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
    if (sender != nullptr) {
      // send consumes the sender; the moved-from object stays in the capsule until
      // delete_cancel_sender frees it. The callback is added once and a future finishes once, so
      // this runs at most once.
      std::move(*sender).send(detail::Cancelled{});
    } else {
      PyErr_WriteUnraisable(future);
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_kavo_awaitable_done", on_future_done, METH_O,
                                  "Forwards the cancellation of a future to its native task."};

void delete_cancel_sender(PyObject* capsule) {
  // Dropping an unfired sender tells the task to stop watching for a cancel.
  delete static_cast<CancelSender*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

// Runs on the loop's thread: completes the future unless it was cancelled
// after the result was scheduled.
PyObject* complete_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // METH_FASTCALL passes a raw argument vector, so the arity is checked by hand.
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "completer takes (future, method, value)");
    return nullptr;
  }
  PyObject* cancelled = PyObject_CallMethod(args[0], "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  int is_cancelled = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (is_cancelled < 0) return nullptr;
  // The future may have been cancelled between scheduling and now; set_result on a cancelled
  // asyncio future raises InvalidStateError, so it is left alone.
  if (is_cancelled) Py_RETURN_NONE;
  PyObject* done = PyObject_CallOneArg(args[1], args[2]);
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  Py_RETURN_NONE;
}

PyMethodDef complete_on_loop_def = {
    "_kavo_awaitable_complete",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete_on_loop)), METH_FASTCALL,
    "Completes a bridged future on its loop."};

PyObject* completer() {
  // Created on the first call and kept for the process's life; every schedule shares it.
  static PyObject* function = PyCFunction_New(&complete_on_loop_def, nullptr);
  return function;
}

// Schedules completer(future, future.<method>, value) on the loop.
void schedule(const detail::LoopContext& loop, const char* method, PyObject* value) {
  PyObject* bound = PyObject_GetAttrString(loop.future.get(), method);
  PyObject* function = completer();
  // Each step runs only if the previous one succeeded, so the single null check on handle reports
  // whichever step failed.
  PyObject* schedule_args =
      bound && function ? PyTuple_Pack(4, function, loop.future.get(), bound, value) : nullptr;
  PyObject* kwargs = schedule_args ? Py_BuildValue("{s:O}", "context", Py_None) : nullptr;
  PyObject* call_soon =
      kwargs ? PyObject_GetAttrString(loop.loop.get(), "call_soon_threadsafe") : nullptr;
  PyObject* handle = call_soon ? PyObject_Call(call_soon, schedule_args, kwargs) : nullptr;
  if (handle == nullptr) PyErr_WriteUnraisable(loop.future.get());  // e.g. the loop is closed
  Py_XDECREF(handle);
  Py_XDECREF(call_soon);
  Py_XDECREF(kwargs);
  Py_XDECREF(schedule_args);
  Py_XDECREF(bound);
}

}  // namespace

PyObject* awaitable_panic_type() {
  static PyObject* type = nullptr;
  // A failed creation leaves type null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "kavo_voice.NativeTaskPanic",
        "The native half of an awaitable failed with an internal error.", PyExc_Exception, nullptr);
  }
  return type;
}

namespace detail {

bool capture_loop_context(LoopContext& out, CancelSender cancel) {
  // The loop is fetched first: with no running loop nothing else is created and no task starts.
  out.loop = Ref::steal(running_loop());
  if (!out.loop) return false;
  if (!import_once("contextvars", "copy_context", &contextvars_copy_context)) return false;
  out.context = Ref::steal(PyObject_CallNoArgs(contextvars_copy_context));
  if (!out.context) return false;
  out.future = Ref::steal(PyObject_CallMethod(out.loop.get(), "create_future", nullptr));
  if (!out.future) return false;

  // The sender goes to the heap so the capsule can own it. Until the capsule exists it is deleted
  // by hand; after that, the capsule's destructor frees it on every path.
  auto* sender = new CancelSender(std::move(cancel));
  Ref capsule = Ref::steal(PyCapsule_New(sender, kCancelCapsule, delete_cancel_sender));
  if (!capsule) {
    delete sender;
    return false;
  }
  // The callback holds the capsule as its self, which keeps the sender alive while the future
  // holds the callback.
  Ref callback = Ref::steal(PyCFunction_New(&on_future_done_def, capsule.get()));
  if (!callback) return false;
  Ref added =
      Ref::steal(PyObject_CallMethod(out.future.get(), "add_done_callback", "O", callback.get()));
  return static_cast<bool>(added);
}

bool future_cancelled_or_broken(const LoopContext& loop) {
  PyObject* cancelled = PyObject_CallMethod(loop.future.get(), "cancelled", nullptr);
  int result = cancelled ? PyObject_IsTrue(cancelled) : -1;
  Py_XDECREF(cancelled);
  if (result < 0) PyErr_WriteUnraisable(loop.future.get());
  // An unreadable state (-1) counts as cancelled, so callers give up instead of completing a
  // future whose state is unknown.
  return result != 0;
}

Ref take_exception() {
  PyObject *type, *exception, *traceback;
  PyErr_Fetch(&type, &exception, &traceback);
  PyErr_NormalizeException(&type, &exception, &traceback);
  // Attaching the traceback to the instance lets the caller keep only the exception object; type
  // and traceback are released here.
  if (traceback != nullptr && exception != nullptr) PyException_SetTraceback(exception, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(exception);
}

Ref panic_exception(const std::string& message) {
  PyObject* type = awaitable_panic_type();
  if (type == nullptr) return Ref();
  std::string text = kPanicPrefix + message;
  // Raising and then taking the exception yields a normalized instance of the panic type.
  PyErr_SetString(type, text.c_str());
  return take_exception();
}

void complete_future(const LoopContext& loop, PyObject* value) {
  // The value is stolen at once, so it is released on every path, including the early returns.
  Ref result = Ref::steal(value);
  const char* method = "set_result";
  if (!result) {
    result = take_exception();
    method = "set_exception";
    // Null value with no pending exception: nothing can be delivered, and the future stays
    // pending.
    if (!result) return;
  }
  // This is checked again after conversion: converting ran Python code, and the future may have
  // been cancelled meanwhile.
  if (future_cancelled_or_broken(loop)) return;  // nobody waits for it any more
  schedule(loop, method, result.get());
}

void complete_future_with_panic(const LoopContext& loop, const std::string& message) {
  Ref panic = panic_exception(message);
  // If the panic type cannot be built, its error is printed and the future stays pending.
  if (!panic) {
    PyErr_WriteUnraisable(loop.future.get());
    return;
  }
  if (future_cancelled_or_broken(loop)) return;
  schedule(loop, "set_exception", panic.get());
}

std::string describe_failure(std::exception_ptr failure) {
  try {
    // Rethrowing recovers what() from a standard exception; any other thrown type gets fixed text.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown native failure";
  }
}

}  // namespace detail
}  // namespace kavo::py::bridge
