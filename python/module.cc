#include "python/module.h"

namespace kavo::py {
namespace {

constexpr const char kModuleDoc[] = "KAVO Python module.";
constexpr const char kVersion[] = "2.0.0";

int module_exec_slot(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", kVersion);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec_slot)},
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "kavo_voice",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
};

}  // namespace

PyModuleDef* module_definition() { return &module_def; }

}  // namespace kavo::py
