/*
 * Implements the fatal-error path. fatal() throws FatalError; at an entry point, raise_panic turns
 * it into the panic exception. panic_exception_type creates that exception type lazily on first
 * use and keeps it for the process. If neither the type nor the message text can be made, the
 * process aborts rather than return to Python with no exception set.
 */
#include "python/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kavo::py {
namespace {

constexpr const char kPanicDoc[] =
    "Raised when the native code of kavo_voice hits a broken internal invariant.\n\n"
    "Derives from BaseException so that handlers for Exception do not hide it.";

PyObject* panic_type = nullptr;  // process lifetime, guarded by the interpreter lock

[[noreturn]] void abort_at_boundary() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

}  // namespace

void fatal(std::string message) {
  throw FatalError(std::move(message));
}

PyObject* panic_exception_type() noexcept {
  if (panic_type == nullptr) {
    PyObject* made = PyErr_NewExceptionWithDoc("kavo_voice.PanicException", kPanicDoc,
                                               PyExc_BaseException, nullptr);
    if (made == nullptr) return nullptr;
    if (panic_type != nullptr) {
      Py_DECREF(made);  // another thread won while the interpreter lock was released
    } else {
      panic_type = made;
    }
  }
  return panic_type;
}

void raise_panic(std::string_view message) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) abort_at_boundary();
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) abort_at_boundary();
  // PyErr_SetObject takes its own reference to text, which is why the local reference is released
  // right after.
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace kavo::py
