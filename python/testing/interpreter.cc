/*
 * Test helpers: they start an embedded interpreter on first use, install kavo_voice into
 * sys.modules, run snippets with kv and obj as globals, and turn the pending exception into text.
 * Snippets hand back their value by setting a global named result.
 */
#include "python/testing/interpreter.h"

#include "python/module.h"
#include "python/ref.h"

namespace kavo::py::testing {

PyObject* kavo_module() {
  // Passing 0 skips installing signal handlers. The interpreter stays up for the rest of the
  // process, and all tests share it.
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  Ref name = Ref::steal(PyUnicode_FromString("kavo_voice"));
  PyObject* loaded = PyImport_GetModule(name.get());
  if (loaded != nullptr) {
    // The returned pointer is borrowed. After the first call, every test gets the same module
    // object.
    Py_DECREF(loaded);  // sys.modules keeps it
    return loaded;
  }
  // A missing module may come back as null with or without an error set; clearing covers both
  // cases.
  PyErr_Clear();
  Ref machinery = Ref::steal(PyImport_ImportModule("importlib.machinery"));
  Ref spec =
      Ref::steal(PyObject_CallMethod(machinery.get(), "ModuleSpec", "sO", "kavo_voice", Py_None));
  Ref module = Ref::steal(PyModule_FromDefAndSpec(module_definition(), spec.get()));
  // On failure the error is printed and null is returned, which the tests' ASSERT_NE checks catch.
  if (!module || PyModule_ExecDef(module.get(), module_definition()) < 0) {
    PyErr_Print();
    return nullptr;
  }
  // sys.modules takes its own reference, so the pointer returned below stays valid after module
  // releases its share.
  PyDict_SetItemString(PyImport_GetModuleDict(), "kavo_voice", module.get());
  return module.get();
}

PyObject* run(const std::string& source, PyObject* obj) {
  Ref globals = Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "kv", kavo_module());
  if (obj != nullptr) PyDict_SetItemString(globals.get(), "obj", obj);
  Ref done = Ref::steal(PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get()));
  if (!done) return nullptr;
  // A borrowed lookup. If the snippet never set result, the function returns null with no error
  // set, and take_error then gives "".
  PyObject* result = PyDict_GetItemString(globals.get(), "result");
  return Py_XNewRef(result);
}

std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value),
      owned_tb = Ref::steal(traceback);
  // "module.Name" for types outside builtins, so tests see whose type it is.
  std::string text;
  // A type without __module__ leaves an AttributeError here; it is cleared just below.
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  const char* module_name = module ? PyUnicode_AsUTF8(module.get()) : nullptr;
  if (module_name != nullptr && std::string(module_name) != "builtins") {
    text = std::string(module_name) + ".";
  }
  PyErr_Clear();
  // A kavo_voice error reads e.g. "kavo_voice.KavoError: socket closed", while a builtin reads
  // "RuntimeError: no running event loop".
  Ref qualname = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  text += qualname ? PyUnicode_AsUTF8(qualname.get()) : "?";
  Ref str = Ref::steal(value ? PyObject_Str(value) : nullptr);
  const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (utf8 != nullptr) text += std::string(": ") + utf8;
  // Clears any error raised while converting the value, so the caller continues with no exception
  // pending.
  PyErr_Clear();
  return text;
}

}  // namespace kavo::py::testing
