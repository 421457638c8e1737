// Class objects: built once per process from a declarative ClassDef.
//
// How to declare a class whose instances hold a native value T:
//
//   // in the header, next to T:
//   template <> struct PyClass<Position> { static const ClassDef& def(); };
//
//   // in the .cc file: a member table (python/bind.h makes the entries)
//   constexpr ArgumentSpec kSetX{"KavoThing", "set_x", {"x"}};
//   const Member kThingMembers[] = {
//       method<&set_x, kSetX>("Set x."),
//       field<&Thing::x>("x", "The x coordinate"),
//       repr<&thing_repr>(),
//   };
//   const ClassDef& PyClass<Thing>::def() {
//     static const ClassDef def = class_def<Thing>("kavo_voice.KavoThing", kThingDoc,
//                                                 kThingMembers, constructor<&make_thing, kNew>());
//     return def;
//   }
//
// The class object is then class_type<Thing>(), new instances come from
// wrap(Thing{...}), and Thing converts to and from Python as a parameter,
// result or property (python/convert.h). A class enters the module through
// the registry in python/module.cc.
//
// Every class: base object, metaclass type, not subclassable, no instance
// dict, no weak references; without a constructor it cannot be instantiated.
// The name given is "kavo_voice.KavoThing", so `__module__` is "kavo_voice"
// while `__name__` and `__qualname__` are the bare class name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "python/fatal.h"
#include "python/instance.h"
#include "python/ref.h"

namespace kavo::py {

// What a member's text signature and its entry in the type-stub file say,
// made by python/bind.h from the body's parameter and result types.
struct StubParameter {
  const char* name;
  std::string type;           // the annotation: "int", "KavoVadConfig | None"
  std::string default_value;  // as written in a signature ("0", "None", "..."); empty: required
};
struct StubSignature {
  std::vector<StubParameter> parameters;
  std::string result;  // holds "<Ref>" where only the member's hint can say
};
using DescribeFn = StubSignature (*)();

// One Python-visible member; made by the helpers of python/bind.h.
struct Member {
  enum class Kind : uint8_t { kMethod, kProperty, kSlot };
  Kind kind;
  const char* name = nullptr;
  const char* doc = nullptr;
  PyCFunction function = nullptr;  // kMethod
  int flags = 0;                   // kMethod: METH_* flags
  getter get = nullptr;            // kProperty
  setter set = nullptr;            // kProperty: null for read-only properties
  int slot = 0;                    // kSlot: Py_tp_* / Py_nb_* id
  void* pointer = nullptr;         // kSlot: the slot function
  // Parameters and result, for the text signature (methods: the class
  // object puts "name($self, ...)\n--\n\n" before `doc`) and the stubs.
  DescribeFn describe = nullptr;
  // The result's annotation where its native type cannot give it.
  const char* hint = nullptr;
};

// A class attribute, evaluated once right after the class object is created.
struct ClassAttribute {
  const char* name;
  // Returns a new reference, or NULL with an exception set.
  PyObject* (*evaluate)(PyTypeObject* cls, const void* context, size_t index);
  const void* context;
  size_t index;
};

// A class's `__new__`, made by constructor<...>() of python/bind.h.
struct Constructor {
  newfunc function = nullptr;
  DescribeFn describe = nullptr;
  // Documentation of the parameters, for the type-stub file only.
  const char* doc = nullptr;
};

struct ClassDef {
  const char* name;  // "kavo_voice.KavoThing"
  // The description; the class object puts "KavoThing(args)\n--\n\n" before
  // it when there is a constructor.
  const char* doc;
  Py_ssize_t basicsize;
  destructor dealloc;
  Constructor constructor;  // no function: instantiation from Python is refused
  std::span<const Member> members;
  std::vector<ClassAttribute> attributes;

  // The bare class name ("KavoThing").
  const char* bare_name() const;
};

// "name(params)" as a text signature: "$self" first for instance methods,
// then each parameter with its default.
std::string text_signature(const char* name, const StubSignature& signature, bool with_self);

// Specialised for each native type that is the value of a class.
template <class T>
struct PyClass;

template <class T>
concept HasPyClass = requires {
  { PyClass<T>::def() } -> std::same_as<const ClassDef&>;
};

// Classes whose instances belong to the creating thread name their native
// path here, for the "unsendable" messages:
//   static constexpr const char* kThreadBoundName = "kavo_voice::decoder::KavoDecoder";
template <class T>
concept ThreadBound = requires {
  { PyClass<T>::kThreadBoundName } -> std::convertible_to<const char*>;
};

// The once-cell of one class object.
class ClassObject {
 public:
  explicit ClassObject(const ClassDef& def) : def_(def) {}
  // The class object (borrowed), created on the first call. NULL with the
  // interpreter's exception set when the class cannot be created.
  PyTypeObject* get();

 private:
  const ClassDef& def_;
  PyTypeObject* type_ = nullptr;  // process lifetime
  std::string doc_;
  std::vector<std::string> method_docs_;  // reserved up front: ml_doc points into them
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getsets_;
  std::vector<PyType_Slot> slots_;
};

template <HasPyClass T>
PyTypeObject* class_type() {
  static ClassObject cell(PyClass<T>::def());
  return cell.get();
}

// The class object, for code that cannot fail (wrapping a new instance):
// a class that cannot be created prints the pending error and is fatal with
// "failed to create type object for `{}`".
PyTypeObject* class_type_or_die(PyTypeObject* type, const ClassDef& def);

// Replaces the current exception by RuntimeError(message) whose __cause__
// is the replaced exception.
void raise_runtime_error_from_current(const std::string& message);

template <class T>
void dealloc_instance(PyObject* self) noexcept;

// The ClassDef of a class with value T. `constructor` comes from
// python/bind.h (none for classes made only by the module).
template <class T>
ClassDef class_def(const char* name, const char* doc, std::span<const Member> members,
                   Constructor constructor = {}) {
  return ClassDef{.name = name,
                  .doc = doc,
                  .basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>)),
                  .dealloc = &dealloc_instance<T>,
                  .constructor = constructor,
                  .members = members,
                  .attributes = {}};
}

// A new instance of T's class holding `value`. Returns NULL with the
// allocation's exception set (the value is then released).
template <HasPyClass T>
Ref wrap(T value) {
  PyTypeObject* type = class_type_or_die(class_type<T>(), PyClass<T>::def());
  return Ref::steal(allocate_instance(type, std::move(value), ThreadBound<T>));
}

// Reports a thread-bound object released on a foreign thread; its payload
// is leaked on purpose (its native state may not be touched here).
void report_foreign_thread_drop(const char* thread_bound_name) noexcept;

template <class T>
void dealloc_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto* instance = Instance<T>::from(self);
  if constexpr (ThreadBound<T>) {
    if (instance->header.owner_thread != current_thread_token()) {
      report_foreign_thread_drop(PyClass<T>::kThreadBoundName);
    } else {
      instance->value.~T();
    }
  } else {
    instance->value.~T();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace kavo::py
