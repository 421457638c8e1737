/*
 * Converts between Python objects and the JSON value tree in both directions. from_py walks None,
 * bool, int, float, str, list, tuple and dict recursively, and json_to_py builds objects back from
 * the tree. Each container passes the interpreter's recursion check, so deep nesting raises
 * RecursionError instead of exhausting the C stack. dict_of_members turns collected key and value
 * pairs into a dict with sorted keys, keeping the last value of a repeated key. On error a Python
 * exception is left set and false or NULL is returned; json_from_py fetches that exception into
 * its result.
 */
#include "python/json_convert.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "python/convert.h"

namespace kavo::py {
namespace {

using varn::json::JsonArray;
using varn::json::JsonMember;
using varn::json::JsonObject;
using varn::json::JsonValue;

// Leaves the interpreter's recursion check on every exit path.
class RecursionGuard {
 public:
  // When the depth limit is hit, Py_EnterRecursiveCall has already set RecursionError; entered_
  // stays false so the destructor does not leave a call that was never entered.
  explicit RecursionGuard(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool ok() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace

// The members are reordered in place. For example, [("b",1),("a",2),("b",3)] sorts to a, b→1, b→3.
// The first b is skipped because the next member has the same key, so the dict is {'a': 2, 'b':
// 3}.
PyObject* dict_of_members(std::vector<std::pair<std::string, Ref>>& members) {
  // Stable, so the last of a run of equal keys is the member given last.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    const std::string& key_text = members[i].first;
    Ref key = Ref::steal(
        PyUnicode_DecodeUTF8(key_text.data(), static_cast<Py_ssize_t>(key_text.size()), nullptr));
    // The decoding is strict, so a key text that is not valid UTF-8 fails with the decode error
    // set.
    if (!key || PyDict_SetItem(dict.get(), key.get(), members[i].second.get()) < 0) return nullptr;
  }
  return dict.release();
}

namespace {

bool from_py(PyObject* object, JsonValue& out);

// The items of a list or tuple. Converting an item allocates, and an
// allocation may start a garbage collection whose finalizers run Python
// code, which may change a list and free the items and the item array read
// so far: the length and the item array are read again for every item, and
// the item converted is held by a reference of the walk's own.
bool items_from_py(PyObject* sequence, JsonValue& out) {
  JsonArray array;
  array.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(sequence)));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(sequence, i));
    if (!from_py(item.get(), array.emplace_back())) return false;
  }
  out = JsonValue::array(std::move(array));
  return true;
}

bool from_py(PyObject* object, JsonValue& out) {
  if (object == Py_None) {
    out = JsonValue::null();
    return true;
  }
  // This check must come before PyLong_Check: bool subclasses int, so True would otherwise become
  // the integer 1.
  if (PyBool_Check(object)) {
    out = JsonValue::boolean(object == Py_True);
    return true;
  }
  if (PyLong_Check(object)) {
    int overflow = 0;
    // Values in the signed 64-bit range become integer, and larger ones are tried as unsigned
    // 64-bit. So 2**63 becomes uint, while 2**64 or anything below -2**63 raises OverflowError.
    long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
      out = JsonValue::integer(value);
      return true;
    }
    unsigned long long large = PyLong_AsUnsignedLongLong(object);
    if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = JsonValue::uint(large);
    return true;
  }
  if (PyFloat_Check(object)) {
    double value = PyFloat_AS_DOUBLE(object);
    // NaN and the infinities have no JSON form and become null.
    out = std::isfinite(value) ? JsonValue::number(value) : JsonValue::null();
    return true;
  }
  if (PyUnicode_Check(object)) {
    std::string text;
    if (!utf8_from_py(object, text)) return false;
    out = JsonValue::string(std::move(text));
    return true;
  }
  if (PyList_Check(object) || PyTuple_Check(object)) {
    RecursionGuard guard(" while converting to JSON");
    if (!guard.ok()) return false;
    // Exact lists and tuples are read in place; only a subclass pays for a copy into a new list.
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) return items_from_py(object, out);
    // A subclass may override __iter__: its items are what json.dumps and a
    // for loop see.
    Ref items = Ref::steal(PySequence_List(object));
    if (!items) return false;
    return items_from_py(items.get(), out);
  }
  if (PyDict_Check(object)) {
    RecursionGuard guard(" while converting to JSON");
    if (!guard.ok()) return false;
    // PyDict_Items snapshots the pairs in a new list, so Python code run while converting values
    // cannot change which pairs are walked.
    Ref items = Ref::steal(PyDict_Items(object));
    if (!items) return false;
    Py_ssize_t size = PyList_GET_SIZE(items.get());
    JsonObject members(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      JsonMember& member = members[static_cast<size_t>(i)];
      // Only str keys are accepted here; int, float or bool keys raise TypeError rather than being
      // turned into text.
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "JSON object keys must be str, not '%s'",
                     type_name(key).c_str());
        return false;
      }
      if (!utf8_from_py(key, member.key) || !from_py(PyTuple_GET_ITEM(pair, 1), member.value)) {
        return false;
      }
    }
    out = JsonValue::object(std::move(members));
    return true;
  }
  PyErr_Format(PyExc_TypeError, "unsupported type for JSON: '%s'", type_name(object).c_str());
  return false;
}

}  // namespace

// Returns the tree, or the pending Python exception moved into the error so that the caller
// receives it as a value.
PyResult<JsonValue> json_from_py(PyObject* object) {
  JsonValue value;
  if (!from_py(object, value)) return varn::Fail(PendingError::fetch());
  return value;
}

PyObject* json_to_py(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::kNull:
      Py_RETURN_NONE;
    case JsonValue::Kind::kBool:
      return PyBool_FromLong(*value.as_bool());
    case JsonValue::Kind::kUint:
      return PyLong_FromUnsignedLongLong(*value.as_uint());
    case JsonValue::Kind::kNegInt:
      return PyLong_FromLongLong(*value.as_neg_int());
    case JsonValue::Kind::kFloat:
      return PyFloat_FromDouble(*value.as_float());
    case JsonValue::Kind::kString: {
      const std::string& text = *value.as_string();
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    case JsonValue::Kind::kArray: {
      RecursionGuard guard(" while converting JSON to Python");
      if (!guard.ok()) return nullptr;
      const JsonArray& array = *value.as_array();
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < array.size(); ++i) {
        PyObject* item = json_to_py(array[i]);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes ownership of item. If a later item fails, the slots not yet filled
        // are NULL, and list deallocation skips them.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
    }
    case JsonValue::Kind::kObject: {
      RecursionGuard guard(" while converting JSON to Python");
      if (!guard.ok()) return nullptr;
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const JsonMember& member : *value.as_object()) {
        Ref key = Ref::steal(PyUnicode_DecodeUTF8(
            member.key.data(), static_cast<Py_ssize_t>(member.key.size()), nullptr));
        Ref item = Ref::steal(json_to_py(member.value));
        // A key repeated in the tree overwrites the earlier entry in the dict, so the last member
        // with that key wins.
        if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  // Reached only when kind() returns a value outside the cases handled above.
  PyErr_SetString(PyExc_SystemError, "JSON value of unknown kind");
  return nullptr;
}

}  // namespace kavo::py
