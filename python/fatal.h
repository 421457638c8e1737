// Fatal errors: broken invariants inside the module.
//
// A violated invariant (a poisoned lock, an impossible state, a missing
// random source) is not an error value. Native code calls fatal(), which
// unwinds to the nearest entry point; there call_guard() turns it into the
// panic exception, a BaseException subclass, so ordinary `except Exception`
// handlers do not swallow it. No C++ exception ever leaves an entry point.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace kavo::py {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Stops the current operation; the entry point raises the panic exception
// carrying `message`.
[[noreturn]] void fatal(std::string message);

// The panic exception type ("kavo_voice.PanicException", base BaseException),
// created on first use and kept for the process. Borrowed reference; NULL
// with an exception set if the interpreter cannot create it.
PyObject* panic_exception_type() noexcept;

// Sets the panic exception with `message` as the current Python exception.
// If even that fails the process ends with "uncaught panic at ffi boundary".
void raise_panic(std::string_view message) noexcept;

// The message of a panic whose cause carries no text.
inline constexpr std::string_view kGenericPanicMessage = "native code failed without a message";

// Runs `body` at an entry point: returns its result, or `failure` after
// setting the Python exception for a fatal error (panic exception) or an
// exhausted heap (MemoryError).
template <class R, class F>
R call_guard(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const FatalError& error) {
    raise_panic(error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    raise_panic(kGenericPanicMessage);
  }
  return failure;
}

}  // namespace kavo::py
