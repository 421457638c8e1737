// The argument binder: matches positional and keyword arguments to a
// member's parameter list.
//
// Every parameter is positional-or-keyword; the required ones lead. The
// binder only places the argument objects into slots; the typed conversion
// of each slot is done afterwards by python/bind.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace kavo::py {

inline constexpr size_t kMaxParameters = 8;

// The parameter list of one member. Declare it once as a constexpr object
// next to the member's body; its name is used in every binder message:
//
//   constexpr ArgumentSpec kCreateSocket{"KavoRoom", "create_socket",
//                                        {"remote_peer_id", "kind", "priority", "label"}};
struct ArgumentSpec {
  constexpr ArgumentSpec(const char* class_name, const char* function,
                         std::initializer_list<const char*> parameters = {})
      : class_name(class_name), function(function), count(parameters.size()) {
    size_t i = 0;
    for (const char* name : parameters) names[i++] = name;
  }

  const char* class_name;  // "KavoRoom"
  const char* function;    // "create_socket" (also the Python name of the member)
  std::array<const char*, kMaxParameters> names{};
  size_t count;

  // "KavoRoom.create_socket()", the name used in messages.
  std::string full_name() const;
};

// Places the arguments of a vectorcall (`args[0..nargs)` positional, then one
// value per name in `kwnames`) into `slots[0..spec.count)`; unfilled slots stay
// NULL (borrowed pointers). `required` is the number of leading parameters
// without a default. Returns false with TypeError set when the arguments do not
// match: too many positional arguments, an unknown keyword, a parameter given
// twice, or required parameters missing (all named, in declaration order).
bool bind_vectorcall(const ArgumentSpec& spec, size_t required, PyObject* const* args, size_t nargs,
                     PyObject* kwnames, PyObject** slots);

// The same for a call with an argument tuple and an optional keyword dict
// (constructors).
bool bind_tuple_dict(const ArgumentSpec& spec, size_t required, PyObject* args, PyObject* kwargs,
                     PyObject** slots);

}  // namespace kavo::py
