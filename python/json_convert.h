// Conversions between Python objects and JSON value trees, for calls sent
// to rooms and the state dumps, and the key order of the dicts of events.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/error.h"
#include "python/ref.h"
#include "varn/base/src/json/value.h"

namespace kavo::py {

// A Python object as a JSON value: None -> null, bool, int (-2^63..2^64-1),
// float (a non-finite one -> null, as JSON has no form for it), str,
// list and tuple -> array, dict with str keys -> object in insertion order.
// Errors (the interpreter's exception, fetched): TypeError "unsupported type
// for JSON: '{type}'" and "JSON object keys must be str, not '{type}'",
// OverflowError for an int outside the range, RecursionError for nesting
// deeper than the interpreter's recursion limit (and for cycles).
PyResult<varn::json::JsonValue> json_from_py(PyObject* object);

// A JSON value as Python objects: null -> None, booleans, integers -> int,
// floats -> float, strings -> str, arrays -> list, objects -> dict (a repeated
// key keeps its last value). Returns a new reference, or NULL with the
// exception set (MemoryError, or RecursionError for nesting deeper than the
// interpreter's recursion limit).
PyObject* json_to_py(const varn::json::JsonValue& value);

// An object's members as a dict: keys in ascending byte order, a repeated
// key keeping its last value. Returns a new reference, or NULL with the
// exception set.
PyObject* dict_of_members(std::vector<std::pair<std::string, Ref>>& members);

}  // namespace kavo::py
