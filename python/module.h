// The module definition of kavo_voice (multi-phase initialisation).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kavo::py {

// The static module definition; lives for the process.
PyModuleDef* module_definition();

}  // namespace kavo::py
