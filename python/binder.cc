/*
 * Matches the arguments of one call to a member's named parameter slots. Both entry points clear
 * the slots, refuse surplus positional arguments, copy the positional ones in order, place each
 * keyword by name, and only then check that every leading required slot is filled. Because
 * keywords are placed before the required check, an unknown or repeated keyword is reported ahead
 * of missing arguments. Every refusal sets TypeError with a message built from full_name(), and
 * the slots hold borrowed pointers into the caller's arguments.
 */
#include "python/binder.h"

#include <string_view>

namespace kavo::py {
namespace {

void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// Always returns false so callers can return its result directly. With required 1, count 4 and 5
// given, the message reads "takes from 1 to 4 positional arguments but 5 were given"; when
// required equals count, only the single number is shown.
bool too_many_positional(const ArgumentSpec& spec, size_t required, size_t given) {
  std::string message = spec.full_name() + " takes ";
  if (required == spec.count) {
    message += std::to_string(spec.count);
  } else {
    message += "from " + std::to_string(required) + " to " + std::to_string(spec.count);
  }
  message += " positional arguments but " + std::to_string(given) +
             (given == 1 ? " was given" : " were given");
  raise_type_error(message);
  return false;
}

// Puts one keyword argument into its slot.
bool place_keyword(const ArgumentSpec& spec, PyObject* name, PyObject* value, PyObject** slots) {
  Py_ssize_t size = 0;
  // A non-string key yields null text; if the UTF-8 conversion itself failed, its pending error is
  // kept rather than replaced.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) raise_type_error(spec.full_name() + " keywords must be strings");
    return false;
  }
  std::string_view key(text, static_cast<size_t>(size));
  // Linear search over the declared names. A slot that is already filled, by a positional argument
  // or an earlier keyword, makes the name a duplicate.
  for (size_t i = 0; i < spec.count; ++i) {
    if (key != spec.names[i]) continue;
    if (slots[i] != nullptr) {
      raise_type_error(spec.full_name() + " got multiple values for argument '" + std::string(key) +
                       "'");
      return false;
    }
    slots[i] = value;
    return true;
  }
  raise_type_error(spec.full_name() + " got an unexpected keyword argument '" + std::string(key) +
                   "'");
  return false;
}

// Every required slot must be filled; the message lists every missing name.
bool check_required(const ArgumentSpec& spec, size_t required, PyObject** slots) {
  // Only slots below `required` are counted; omitted parameters with defaults are never reported.
  size_t missing = 0;
  for (size_t i = 0; i < required; ++i) missing += slots[i] == nullptr;
  if (missing == 0) return true;
  std::string message = spec.full_name() + " missing " + std::to_string(missing) +
                        " required positional " + (missing == 1 ? "argument" : "arguments") + ": ";
  size_t listed = 0;
  for (size_t i = 0; i < required; ++i) {
    if (slots[i] != nullptr) continue;
    // Names are joined in declaration order: two give "'a' and 'b'", three or more give "'a', 'b',
    // and 'c'".
    if (listed > 0) {
      if (missing == 2) {
        message += " and ";
      } else if (listed + 1 == missing) {
        message += ", and ";
      } else {
        message += ", ";
      }
    }
    message += '\'' + std::string(spec.names[i]) + '\'';
    ++listed;
  }
  raise_type_error(message);
  return false;
}

}  // namespace

std::string ArgumentSpec::full_name() const {
  return std::string(class_name) + "." + function + "()";
}

bool bind_vectorcall(const ArgumentSpec& spec, size_t required, PyObject* const* args, size_t nargs,
                     PyObject* kwnames, PyObject** slots) {
  // Only the first spec.count slots are cleared, before the surplus check, so later slots are left
  // untouched.
  for (size_t i = 0; i < spec.count; ++i) slots[i] = nullptr;
  if (nargs > spec.count) return too_many_positional(spec, required, nargs);
  for (size_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // In the vectorcall layout, keyword values follow the positional ones in `args`, at index
      // nargs + i.
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots)) {
        return false;
      }
    }
  }
  return check_required(spec, required, slots);
}

bool bind_tuple_dict(const ArgumentSpec& spec, size_t required, PyObject* args, PyObject* kwargs,
                     PyObject** slots) {
  for (size_t i = 0; i < spec.count; ++i) slots[i] = nullptr;
  size_t nargs = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (nargs > spec.count) return too_many_positional(spec, required, nargs);
  for (size_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next hands out borrowed key and value pointers, and a dict key may be a non-string,
    // which place_keyword refuses.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(spec, key, value, slots)) return false;
    }
  }
  return check_required(spec, required, slots);
}

}  // namespace kavo::py
