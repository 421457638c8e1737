/*
 * Turns a declarative ClassDef into a Python type object on first request, and provides error
 * helpers around that. ClassObject::get() builds the method, getset and slot tables and prefixes
 * docstrings with text signatures. It then calls PyType_FromSpec and sets each class attribute on
 * the new type. The tables and doc strings live in the ClassObject because the type keeps pointers
 * into them. The other helpers chain a failure under a RuntimeError or report a foreign-thread
 * drop without touching the pending exception.
 */
#include "python/class.h"

#include <cstring>

namespace kavo::py {

const char* ClassDef::bare_name() const {
  // "kavo_voice.KavoThing" gives "KavoThing"; a name without a dot is returned whole.
  const char* dot = std::strrchr(name, '.');
  return dot == nullptr ? name : dot + 1;
}

void raise_runtime_error_from_current(const std::string& message) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns the raw triple into an exception instance, so the traceback can be attached
  // to it.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  // `cause` owns the instance and stays null when no exception was pending.
  Ref cause = Ref::steal(value);

  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  if (!cause) return;
  // The new RuntimeError is fetched back, so that the old exception can be set as both its context
  // and its cause.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    // The context gets its own reference; the cause takes the one `cause` held.
    PyException_SetContext(value, cause.new_reference());
    PyException_SetCause(value, cause.release());
  }
  PyErr_Restore(type, value, traceback);
}

// E.g. name "set_x" with x required and y defaulting to "0", with self, gives "set_x($self, x,
// y=0)".
std::string text_signature(const char* name, const StubSignature& signature, bool with_self) {
  std::string out = std::string(name) + "(";
  bool first = true;
  if (with_self) {
    out += "$self";
    first = false;
  }
  for (const StubParameter& parameter : signature.parameters) {
    if (!first) out += ", ";
    first = false;
    out += parameter.name;
    if (!parameter.default_value.empty()) out += "=" + parameter.default_value;
  }
  return out + ")";
}

PyTypeObject* ClassObject::get() {
  // Only a created type is cached; a failure leaves it null, so the next call retries.
  if (type_ != nullptr) return type_;

  doc_ = def_.doc != nullptr ? def_.doc : "";
  if (def_.constructor.describe != nullptr) {
    // Gives e.g. "KavoThing(x, y=0)\n--\n\n" followed by the class doc, the form CPython reads as
    // __text_signature__.
    doc_ = text_signature(def_.bare_name(), def_.constructor.describe(), false) + "\n--\n\n" +
           (def_.doc != nullptr ? def_.doc : "");
  }
  // The tables are cleared in case an earlier attempt stopped partway.
  method_docs_.clear();
  // Reserving up front means push_back never reallocates, so ml_doc pointers into earlier entries
  // stay valid.
  method_docs_.reserve(def_.members.size());
  methods_.clear();
  getsets_.clear();
  slots_.clear();
  for (const Member& member : def_.members) {
    switch (member.kind) {
      case Member::Kind::kMethod: {
        const char* doc = member.doc;
        if (member.describe != nullptr) {
          // Static methods get no "$self" in their signature.
          const bool with_self = (member.flags & METH_STATIC) == 0;
          method_docs_.push_back(text_signature(member.name, member.describe(), with_self) +
                                 "\n--\n\n" + (member.doc != nullptr ? member.doc : ""));
          doc = method_docs_.back().c_str();
        }
        methods_.push_back({member.name, member.function, member.flags, doc});
        break;
      }
      case Member::Kind::kProperty:
        getsets_.push_back(
            {member.name, member.get, member.set, member.doc, const_cast<char*>(member.name)});
        break;
      case Member::Kind::kSlot:
        slots_.push_back({member.slot, member.pointer});
        break;
    }
  }
  // Zeroed entries terminate the method and getset arrays, as the type API requires.
  methods_.push_back({nullptr, nullptr, 0, nullptr});
  getsets_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  const bool has_doc = def_.doc != nullptr || def_.constructor.describe != nullptr;
  // With neither a doc nor a constructor, the doc slot is null.
  slots_.push_back({Py_tp_doc, has_doc ? const_cast<char*>(doc_.c_str()) : nullptr});
  slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def_.dealloc)});
  slots_.push_back({Py_tp_methods, methods_.data()});
  slots_.push_back({Py_tp_getset, getsets_.data()});
  if (def_.constructor.function != nullptr) {
    slots_.push_back({Py_tp_new, reinterpret_cast<void*>(def_.constructor.function)});
  }
  slots_.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without tp_new the class also refuses instantiation from Python.
  if (def_.constructor.function == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec = {
      .name = def_.name,
      .basicsize = static_cast<int>(def_.basicsize),
      .itemsize = 0,
      .flags = flags,
      .slots = slots_.data(),
  };
  // On failure the interpreter's exception stays set and null is returned.
  Ref made = Ref::steal(PyType_FromSpec(&spec));
  if (!made) return nullptr;

  // Attributes are evaluated only now because evaluate receives the finished class.
  for (const ClassAttribute& attribute : def_.attributes) {
    Ref value = Ref::steal(attribute.evaluate(reinterpret_cast<PyTypeObject*>(made.get()),
                                              attribute.context, attribute.index));
    if (!value || PyObject_SetAttrString(made.get(), attribute.name, value.get()) < 0) {
      // The error is chained under "An error occurred while initializing `KavoThing.attr`", and
      // the new type is dropped.
      raise_runtime_error_from_current(std::string("An error occurred while initializing `") +
                                       def_.bare_name() + "." + attribute.name + "`");
      return nullptr;
    }
  }
  // Creating the class may have run Python code; another thread may have won.
  if (type_ == nullptr) type_ = reinterpret_cast<PyTypeObject*>(made.release());
  return type_;
}

PyTypeObject* class_type_or_die(PyTypeObject* type, const ClassDef& def) {
  if (type == nullptr) {
    // The pending error is printed before the process is stopped, so its cause is visible.
    PyErr_Print();
    fatal(std::string("failed to create type object for `") + def.bare_name() + "`");
  }
  return type;
}

void report_foreign_thread_drop(const char* thread_bound_name) noexcept {
  PyObject *type, *value, *traceback;
  // The pending exception is saved and restored around the unraisable report, leaving the caller's
  // error state unchanged.
  PyErr_Fetch(&type, &value, &traceback);
  std::string message =
      std::string(thread_bound_name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

}  // namespace kavo::py
