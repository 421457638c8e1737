// Test helper: an embedded interpreter for the C++ tests of the module frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace kavo::py::testing {

// Starts the interpreter once per process (the calling thread keeps the
// interpreter lock) and makes `import kavo_voice` load the module built from
// this library. Returns the module (borrowed).
PyObject* kavo_module();

// Runs Python source in a fresh namespace that holds `kavo_voice` as `kv`
// and the given object as `obj`; returns the value of the name `result`
// (new reference), or NULL with the exception set.
PyObject* run(const std::string& source, PyObject* obj = nullptr);

// The message of the current exception ("Type: text"), clearing it; "" when
// none is set.
std::string take_error();

}  // namespace kavo::py::testing
