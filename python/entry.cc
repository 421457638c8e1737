// The one exported symbol of the extension module.
#include "python/module.h"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kavo_voice() {
  return PyModuleDef_Init(kavo::py::module_definition());
}
