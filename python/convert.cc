#include "python/convert.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace kavo::py {
namespace {

bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// The decimal text of the integer `index`; an int too long for the
// interpreter's str() is described instead.
std::string integer_text(PyObject* index) {
  Ref text = Ref::steal(PyObject_Str(index));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "an integer too long to show";
  }
  return utf8;
}

// Replaces the OverflowError being raised for `index` by one whose message
// continues with the cause: "{message}: {name} must be in {min}..={max}, got
// {value}". Always returns false.
bool add_range_cause(PyObject* index, const char* name, const std::string& min,
                     const std::string& max) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  Ref message = Ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  const char* first = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
  if (first == nullptr) {  // the interpreter's error could not be read: keep it
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return false;
  }
  const std::string text = std::string(first) + ": " + (name != nullptr ? name : "the value") +
                           " must be in " + min + "..=" + max + ", got " + integer_text(index);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_OverflowError, text.c_str());
  return false;
}

// The machine's physical memory in bytes, or 0 when the system does not
// tell. Read once: each read is a system call, and every sequence of samples
// is checked against it.
uint64_t physical_memory_bytes() {
  static const uint64_t bytes = [] {
    const auto pages = sysconf(_SC_PHYS_PAGES);
    const auto page_bytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_bytes <= 0) return uint64_t{0};
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_bytes);
  }();
  return bytes;
}

// Makes room in `out` for the `count` items a sequence claims, refusing with
// a MemoryError that names the argument and the cause when they could not
// fit: more than the machine's memory, or an allocation that failed.
// `item_kind` names the items as they are held ("32-bit floats").
template <class T>
bool reserve_items(std::vector<T>& out, Py_ssize_t count, const char* name, const char* item_kind) {
  const uint64_t memory_bytes = physical_memory_bytes();
  const std::string claim = (name != nullptr ? std::string(name) + ": " : std::string()) +
                            "the sequence claims " + std::to_string(count) + " items";
  if (memory_bytes > 0 && static_cast<uint64_t>(count) > memory_bytes / sizeof(T)) {
    const std::string text = claim + ", more than this machine's memory can hold as " + item_kind;
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    return false;
  }
  try {
    out.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    const std::string text = claim + ", and no memory was left for them as " + item_kind;
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    return false;
  }
  return true;
}

// Converts the items of the sequence `object` into `out`, each with
// `convert(item, value)`, after making room for the count it claims. The
// items are those a Python for loop over it would see.
//
// An exact list or tuple is read in place, as the interpreter reads them.
// Converting an item that `reads_inline` does not accept (plain floats and
// ints, whose values the interpreter reads without running code) may run
// Python code: its __float__ or __index__, or the finalizers of a garbage
// collection that an allocation starts. That code may clear a list, grow it
// or replace its items, freeing the items and the item array already read.
// So the walk reads the length and the item array again for every item, and
// holds its own reference to an item while converting it: a list converts
// with the items it holds as the walk reaches them.
//
// Any other sequence, list and tuple subclasses included (which may
// override __iter__), is read through its iterator, each item a reference
// of its own, not copied into a list first: the count its len() claims is
// checked before anything is allocated.
template <class T, class ReadsInline, class Convert>
bool convert_items(PyObject* object, std::vector<T>& out, const char* name, const char* item_kind,
                   ReadsInline reads_inline, Convert convert) {
  out.clear();
  T value{};
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    if (!reserve_items(out, PySequence_Fast_GET_SIZE(object), name, item_kind)) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(object, i);
      if (reads_inline(item)) {
        if (!convert(item, value)) return false;
      } else {
        Ref held = Ref::borrow(item);
        if (!convert(held.get(), value)) return false;
      }
      out.push_back(value);
    }
    return true;
  }
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  if (!reserve_items(out, size, name, item_kind)) return false;
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!convert(item.get(), value)) return false;
    out.push_back(value);
  }
  return !PyErr_Occurred();
}

}  // namespace

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return text;
}

bool utf8_from_py(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) return false;
  out.assign(bytes, static_cast<size_t>(size));
  return true;
}

bool raise_not_instance(PyObject* object, const char* expected) {
  std::string message =
      object == Py_None
          ? std::string("'None' is not an instance of '") + expected + "'"
          : '\'' + type_name(object) + "' object is not an instance of '" + expected + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool raise_str_to_vec() {
  PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
  return false;
}

bool signed_from_py(PyObject* object, int64_t min, int64_t max, int64_t& out, const char* name) {
  // PyNumber_Index raises the interpreter's TypeError for a non-integer;
  // PyLong_AsLongLong its OverflowError for what does not fit 64 bits.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    return add_range_cause(index.get(), name, std::to_string(min), std::to_string(max));
  }
  if (value < min || value > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return add_range_cause(index.get(), name, std::to_string(min), std::to_string(max));
  }
  out = value;
  return true;
}

bool Converter<bool>::from_py(PyObject* object, bool& out) {
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  if (is_numpy_bool(object)) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return raise_not_instance(object, "bool");
}

bool Converter<uint64_t>::from_py(PyObject* object, uint64_t& out, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    return add_range_cause(index.get(), name, "0",
                           std::to_string(std::numeric_limits<uint64_t>::max()));
  }
  out = value;
  return true;
}

bool Converter<float>::from_py(PyObject* object, float& out) {
  double value = 0.0;
  if (!Converter<double>::from_py(object, value)) return false;
  out = static_cast<float>(value);
  return true;
}

bool Converter<double>::from_py(PyObject* object, double& out) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool Converter<std::string>::from_py(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return raise_not_instance(object, "str");
  return utf8_from_py(object, out);
}

PyObject* Converter<std::string>::to_py(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

bool Converter<BytesView>::from_py(PyObject* object, BytesView& out) {
  if (!PyBytes_Check(object)) return raise_not_instance(object, "bytes");
  out.object = Ref::borrow(object);
  out.bytes = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object)),
               static_cast<size_t>(PyBytes_GET_SIZE(object))};
  return true;
}

bool Converter<std::vector<uint8_t>>::from_py(PyObject* object, std::vector<uint8_t>& out,
                                              const char* name) {
  if (PyBytes_Check(object)) {
    auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object));
    out.assign(data, data + PyBytes_GET_SIZE(object));
    return true;
  }
  if (PyByteArray_Check(object)) {
    auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(object));
    out.assign(data, data + PyByteArray_GET_SIZE(object));
    return true;
  }
  if (PyUnicode_Check(object)) return raise_str_to_vec();
  if (!PySequence_Check(object)) return raise_not_instance(object, "Sequence");
  return convert_items(
      object, out, name, "bytes", [](PyObject* item) { return PyLong_CheckExact(item); },
      [](PyObject* item, uint8_t& byte) { return Converter<uint8_t>::from_py(item, byte); });
}

PyObject* Converter<std::vector<uint8_t>>::to_py(const std::vector<uint8_t>& value) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                   static_cast<Py_ssize_t>(value.size()));
}

bool Converter<Samples>::from_py(PyObject* object, Samples& out, const char* name) {
  if (PyUnicode_Check(object)) return raise_str_to_vec();
  if (!PySequence_Check(object)) return raise_not_instance(object, "Sequence");
  out.beyond_float_peak = 0.0;
  return convert_items(
      object, out.values, name, "32-bit floats",
      [](PyObject* item) { return PyFloat_CheckExact(item) || PyLong_CheckExact(item); },
      [&out](PyObject* item, float& sample) {
        const double value = PyFloat_CheckExact(item)  ? PyFloat_AS_DOUBLE(item)
                             : PyLong_CheckExact(item) ? PyLong_AsDouble(item)
                                                       : PyFloat_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred()) return false;
        // A finite number beyond the float range becomes the largest float
        // of its sign, not an infinity: the sample guard then limits it like
        // any other loud sample instead of counting it as non-finite, and
        // shows the number given in its warning.
        constexpr double kLargest = std::numeric_limits<float>::max();
        if (std::isfinite(value) && std::abs(value) > kLargest) {
          out.beyond_float_peak = std::max(out.beyond_float_peak, std::abs(value));
          sample = static_cast<float>(std::copysign(kLargest, value));
        } else {
          sample = static_cast<float>(value);
        }
        return true;
      });
}

PyObject* Converter<std::vector<float>>::to_py(const std::vector<float>& value) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < value.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(value[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

bool Converter<Dict>::from_py(PyObject* object, Dict& out) {
  if (!PyDict_Check(object)) return raise_not_instance(object, "dict");
  out.object = Ref::borrow(object);
  return true;
}

}  // namespace kavo::py
