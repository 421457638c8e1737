#include "python/convert.h"

#include <cstring>

namespace kavo::py {
namespace {

bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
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
          : "'" + type_name(object) + "' object is not an instance of '" + expected + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool raise_str_to_vec() {
  PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
  return false;
}

bool signed_from_py(PyObject* object, int64_t min, int64_t max, int64_t& out) {
  // PyLong_AsLongLong uses __index__ and raises the interpreter's TypeError
  // or OverflowError for what is not an integer or does not fit 64 bits.
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < min || value > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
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

bool Converter<uint64_t>::from_py(PyObject* object, uint64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool Converter<float>::from_py(PyObject* object, float& out) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = static_cast<float>(value);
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

bool Converter<std::vector<uint8_t>>::from_py(PyObject* object, std::vector<uint8_t>& out) {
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
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    uint8_t byte = 0;
    if (!item || !Converter<uint8_t>::from_py(item.get(), byte)) return false;
    out.push_back(byte);
  }
  return true;
}

PyObject* Converter<std::vector<uint8_t>>::to_py(const std::vector<uint8_t>& value) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                   static_cast<Py_ssize_t>(value.size()));
}

bool Converter<std::vector<float>>::from_py(PyObject* object, std::vector<float>& out) {
  if (PyUnicode_Check(object)) return raise_str_to_vec();
  if (!PySequence_Check(object)) return raise_not_instance(object, "Sequence");
  // A list or tuple is read in place; other sequences item by item.
  Ref fast = Ref::steal(PySequence_Fast(object, "expected a sequence"));
  if (!fast) return false;
  Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    double value = PyFloat_AsDouble(items[i]);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out.push_back(static_cast<float>(value));
  }
  return true;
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
