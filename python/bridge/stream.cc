/*
 * Python-side helpers for stream states: they fetch interned method names, turn conversion results
 * and the end of a stream into Outcomes, and create, query and settle asyncio futures. Each helper
 * keeps its method name in its own static slot, so the first call interns it and later calls reuse
 * it. StreamBase's done callback is a C function bound to a capsule that holds a weak pointer to
 * the stream. When a future finishes, the callback passes that future to forget() on the stream,
 * if the stream still exists.
 */
#include "python/bridge/stream.h"

#include "python/bridge/imports.h"

namespace kavo::py::bridge::detail {
namespace {

constexpr char kStreamCapsule[] = "kavo_voice.stream";

using StreamHandle = std::weak_ptr<StreamBase>;

// Interned method names, made once.
PyObject* name(PyObject** cache, const char* text) {
  // If interning fails, the slot stays null with the error set, so a later call tries again.
  if (*cache == nullptr) *cache = PyUnicode_InternFromString(text);
  return *cache;
}

PyObject* call_method(PyObject* object, PyObject** cache, const char* method, PyObject* arg) {
  PyObject* method_name = name(cache, method);
  if (method_name == nullptr) return nullptr;
  return arg ? PyObject_CallMethodOneArg(object, method_name, arg)
             : PyObject_CallMethodNoArgs(object, method_name);
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* handle = static_cast<StreamHandle*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  // A capsule of another name gives null with an exception set, which becomes the callback's
  // error.
  if (handle == nullptr) return nullptr;
  // The handle is weak, so a future may outlive its stream; once the stream is gone the callback
  // does nothing.
  if (auto stream = handle->lock()) stream->forget(future);
  Py_RETURN_NONE;
}

PyMethodDef on_future_done_def = {"_kavo_stream_done", on_future_done, METH_O,
                                  "Takes a cancelled __anext__ off its stream's queue."};

void delete_stream_handle(PyObject* capsule) {
  delete static_cast<StreamHandle*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
}

}  // namespace

Outcome outcome_of(PyObject* converted) {
  if (converted != nullptr) return Outcome{Ref::steal(converted), false};
  // A converter must set an error when it returns null, so null without one is reported as a panic
  // rather than as an empty value.
  if (!PyErr_Occurred()) return panic_outcome("result conversion gave neither value nor error");
  return Outcome{take_exception(), true};
}

Outcome panic_outcome(const std::string& message) {
  Ref panic = panic_exception(message);
  if (!panic) panic = take_exception();  // the failure to make it, raised instead
  return Outcome{std::move(panic), true};
}

Outcome ended_outcome() {
  Ref stop = Ref::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
  // Calling the class makes the instance; if even that fails, the failure itself becomes the error
  // to raise.
  if (!stop) stop = take_exception();
  return Outcome{std::move(stop), true};
}

Ref create_future(PyObject* loop) {
  static PyObject* create_future_name = nullptr;
  return Ref::steal(call_method(loop, &create_future_name, "create_future", nullptr));
}

bool future_done(PyObject* future) {
  static PyObject* done_name = nullptr;
  Ref answer = Ref::steal(call_method(future, &done_name, "done", nullptr));
  int done = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (done < 0) PyErr_WriteUnraisable(future);
  return done != 0;
}

bool settle_future(PyObject* future, const Outcome& outcome) {
  static PyObject* set_result_name = nullptr;
  static PyObject* set_exception_name = nullptr;
  static PyObject* invalid_state = nullptr;
  // Without InvalidStateError the outcome cannot be judged, so the error is printed and the future
  // counts as set, and nothing is carried to the next caller.
  if (!import_once("asyncio", "InvalidStateError", &invalid_state)) {
    PyErr_WriteUnraisable(future);
    return true;
  }
  Ref done = Ref::steal(
      outcome.is_error
          ? call_method(future, &set_exception_name, "set_exception", outcome.value.get())
          : call_method(future, &set_result_name, "set_result", outcome.value.get()));
  if (done) return true;
  // Only InvalidStateError means the future stopped being pending; it is cleared and reported as
  // false, so the caller carries the outcome to the next caller.
  if (PyErr_ExceptionMatches(invalid_state)) {
    PyErr_Clear();
    return false;
  }
  PyErr_WriteUnraisable(future);
  return true;
}

bool add_done_callback(PyObject* future, PyObject* callback) {
  static PyObject* add_done_callback_name = nullptr;
  Ref added =
      Ref::steal(call_method(future, &add_done_callback_name, "add_done_callback", callback));
  return static_cast<bool>(added);
}

PyObject* StreamBase::done_callback() {
  // One callback serves every future of this stream.
  if (done_callback_) return done_callback_.get();
  // The capsule owns this heap handle and deletes it through delete_stream_handle.
  auto* handle = new StreamHandle(weak_from_this());
  Ref capsule = Ref::steal(PyCapsule_New(handle, kStreamCapsule, delete_stream_handle));
  // Until the capsule exists the handle has no owner, so it is deleted here.
  if (!capsule) {
    delete handle;
    return nullptr;
  }
  // If this fails the field stays null and the capsule's release deletes the handle, so the next
  // call builds both again.
  done_callback_ = Ref::steal(PyCFunction_New(&on_future_done_def, capsule.get()));
  return done_callback_.get();
}

}  // namespace kavo::py::bridge::detail
