/*
 * Looks up attributes of Python modules once and keeps the new reference in a static slot the
 * caller supplies, so later calls skip the import.
 */
#include "python/bridge/imports.h"

namespace kavo::py::bridge {

bool import_once(const char* module_name, const char* name, PyObject** cache) {
  if (*cache != nullptr) return true;
  PyObject* module = PyImport_ImportModule(module_name);
  if (module == nullptr) return false;
  *cache = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  // A failed lookup leaves the cache null, so the next call tries the import again.
  return *cache != nullptr;
}

PyObject* running_loop() {
  static PyObject* get_running_loop = nullptr;
  if (!import_once("asyncio", "get_running_loop", &get_running_loop)) return nullptr;
  return PyObject_CallNoArgs(get_running_loop);
}

}  // namespace kavo::py::bridge
