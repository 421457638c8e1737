// The module definition of kavo_voice (multi-phase initialisation).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "python/class.h"

namespace kavo::py {

// The static module definition; lives for the process.
PyModuleDef* module_definition();

// One class of the module, in the fixed order of the module and `__all__`.
struct RegisteredClass {
  const char* name;
  PyTypeObject* (*type)();
  const ClassDef& (*def)();
};

// Every class, in order (the exception type and `__version__` are not here).
std::span<const RegisteredClass> registered_classes();

}  // namespace kavo::py
