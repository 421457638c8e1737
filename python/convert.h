// Converters between Python objects and native values.
//
// Converter<T> has
//   static bool from_py(PyObject* object, T& out);  // false: Python exception set
//   static PyObject* to_py(T value);                 // new reference, or NULL with exception
// for every type a member may take or return. Converted values own what
// they hold (RAII), so bodies never release their arguments.
//
// Parameter types and what they accept (messages are the binding layer's):
//   bool                  True/False (a NumPy bool by its truth value); TypeError otherwise
//   uint8_t, int32_t, uint32_t
//                         objects with __index__; OverflowError "out of range integral type
//                         conversion attempted" when outside the type's range (the
//                         interpreter's text beyond 64 bits), followed by the cause
//   uint64_t (also index) objects with __index__, 0..2^64-1; the interpreter's OverflowError
//                         followed by the cause
//   float                 float or anything with __float__/__index__, rounded to single precision
//   double                the same, kept in double precision
//   std::string           str (UTF-8 copied)
//   BytesView             bytes (or subclass) only
//   std::vector<uint8_t>  bytes, bytearray or a sequence of ints 0..=255; str refused
//   Samples               any sequence of numbers; str refused; MemoryError naming the cause
//                         for a length no memory could hold. A finite value beyond the
//                         float range becomes the largest float of its sign, and the
//                         largest magnitude of those is kept
//   Dict                  dict (or subclass)
//   Object                any object, unconverted
//   std::optional<T>      None (or an omitted argument) means absent, else as T
//   Default<T, v>         as T; an omitted argument takes v (or v()) without conversion
//   classes (PyClass<T>)  an instance of the class; read under a shared borrow and copied
//   enums (PyEnum<E>)     a member of the enumeration class (an int is refused)
// Results additionally convert void, std::tuple<...> and Ref (passed through).
//
// Sequences convert as a Python for loop over them reads them: an exact list
// or tuple in place (a list that an item's __float__ or __index__ changes
// converts with the items it holds as the conversion reaches them), any
// other sequence, list and tuple subclasses included, through its iterator.
//
// The integer and sequence converters take the argument's name as an
// optional third argument and name it in their messages ("sample_rate must
// be in 0..=4294967295, got -1"); convert_argument() passes it where a
// converter takes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "python/class.h"
#include "python/enum.h"
#include "python/ref.h"

namespace kavo::py {

// An argument with a default value; the body reads `.value`. kDefault is the
// value itself or, for floats (clang 14 takes no float template arguments), a
// function returning it: Default<float, &default_attack_threshold>.
template <class T, auto kDefault>
struct Default {
  T value = [] {
    if constexpr (std::is_invocable_v<decltype(kDefault)>) {
      return T(kDefault());
    } else {
      return T(kDefault);
    }
  }();
};

// A bytes object and a view of its contents (valid while the Ref lives).
struct BytesView {
  Ref object;
  std::span<const uint8_t> bytes;
};

// Audio samples as the program gave them, as 32-bit floats. A number beyond
// the float range is held as the largest float of its sign, and the largest
// magnitude of those (0 when none) kept for the sample guard's warning.
struct Samples {
  std::vector<float> values;
  double beyond_float_peak = 0.0;
};

// A dict argument (or subclass instance).
struct Dict {
  Ref object;
};

// Any object, passed on unconverted.
struct Object {
  Ref object;
};

// Any object, passed on unconverted, that the body checks itself; the stubs
// annotate it with what the body accepts.
template <const char* kStubAnnotation>
struct CheckedObject : Object {};

// The qualified name of the object's type, as the interpreter's messages
// show it ('int', 'KavoEffectType'); the type's C name when the interpreter
// cannot give it (that error is cleared).
std::string type_name(PyObject* object);

// The UTF-8 text of `text`, which the caller has checked is a str. False with
// the interpreter's UnicodeEncodeError (a lone surrogate) set.
bool utf8_from_py(PyObject* text, std::string& out);

// TypeError "'{type}' object is not an instance of '{expected}'", or for None
// "'None' is not an instance of '{expected}'". Always returns false.
bool raise_not_instance(PyObject* object, const char* expected);

// The fixed TypeError for a str given where a vector is expected.
bool raise_str_to_vec();

// The integer of `object` (through __index__) when it lies in min..=max.
// Otherwise OverflowError: "out of range integral type conversion
// attempted", or the interpreter's text for a value beyond 64 bits, then
// ": {name} must be in {min}..={max}, got {value}" (without a name "the
// value must be ..."). TypeError from the interpreter for a non-integer.
bool signed_from_py(PyObject* object, int64_t min, int64_t max, int64_t& out,
                    const char* name = nullptr);

template <class T>
struct Converter;

template <>
struct Converter<bool> {
  static bool from_py(PyObject* object, bool& out);
  static PyObject* to_py(bool value) { return PyBool_FromLong(value); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 4) struct Converter<T> {
  static bool from_py(PyObject* object, T& out, const char* name = nullptr) {
    int64_t value;
    if (!signed_from_py(object, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value,
                        name)) {
      return false;
    }
    out = static_cast<T>(value);
    return true;
  }
  static PyObject* to_py(T value) { return PyLong_FromLongLong(value); }
};

template <>
struct Converter<uint64_t> {
  static bool from_py(PyObject* object, uint64_t& out, const char* name = nullptr);
  static PyObject* to_py(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
};

template <>
struct Converter<int64_t> {
  static PyObject* to_py(int64_t value) { return PyLong_FromLongLong(value); }
};

template <>
struct Converter<float> {
  static bool from_py(PyObject* object, float& out);
  static PyObject* to_py(float value) { return PyFloat_FromDouble(value); }
};

template <>
struct Converter<double> {
  static bool from_py(PyObject* object, double& out);
  static PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
};

template <>
struct Converter<std::string> {
  static bool from_py(PyObject* object, std::string& out);
  static PyObject* to_py(const std::string& value);
};

template <>
struct Converter<BytesView> {
  static bool from_py(PyObject* object, BytesView& out);
};

template <>
struct Converter<std::vector<uint8_t>> {
  static bool from_py(PyObject* object, std::vector<uint8_t>& out, const char* name = nullptr);
  static PyObject* to_py(const std::vector<uint8_t>& value);
};

template <>
struct Converter<std::vector<float>> {
  static PyObject* to_py(const std::vector<float>& value);
};

template <>
struct Converter<Samples> {
  static bool from_py(PyObject* object, Samples& out, const char* name = nullptr);
};

template <>
struct Converter<Dict> {
  static bool from_py(PyObject* object, Dict& out);
};

template <>
struct Converter<Object> {
  static bool from_py(PyObject* object, Object& out) {
    out.object = Ref::borrow(object);
    return true;
  }
};

template <const char* kStubAnnotation>
struct Converter<CheckedObject<kStubAnnotation>> {
  static bool from_py(PyObject* object, CheckedObject<kStubAnnotation>& out) {
    return Converter<Object>::from_py(object, out);
  }
};

template <>
struct Converter<Ref> {
  static PyObject* to_py(Ref value) { return value.release(); }
};

// Converts `object` into `out` for the argument `name`, which the converter
// names in its messages when it takes a name.
template <class T>
bool convert_argument(PyObject* object, T& out, const char* name) {
  if constexpr (requires { Converter<T>::from_py(object, out, name); }) {
    return Converter<T>::from_py(object, out, name);
  } else {
    return Converter<T>::from_py(object, out);
  }
}

template <class T>
struct Converter<std::optional<T>> {
  static bool from_py(PyObject* object, std::optional<T>& out, const char* name = nullptr) {
    if (object == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!convert_argument(object, value, name)) return false;
    out = std::move(value);
    return true;
  }
  static PyObject* to_py(std::optional<T> value) {
    if (!value) Py_RETURN_NONE;
    return Converter<T>::to_py(std::move(*value));
  }
};

template <class T, auto kDefault>
struct Converter<Default<T, kDefault>> {
  static bool from_py(PyObject* object, Default<T, kDefault>& out, const char* name = nullptr) {
    return convert_argument(object, out.value, name);
  }
};

template <class... Ts>
struct Converter<std::tuple<Ts...>> {
  static PyObject* to_py(std::tuple<Ts...> value) {
    return std::apply(
        [](auto&&... items) -> PyObject* {
          PyObject* converted[] = {
              Converter<std::decay_t<decltype(items)>>::to_py(std::move(items))...};
          bool ok = true;
          for (PyObject* item : converted) ok = ok && item != nullptr;
          if (!ok) {
            for (PyObject* item : converted) Py_XDECREF(item);
            return nullptr;
          }
          PyObject* tuple = PyTuple_New(sizeof...(Ts));
          for (size_t i = 0; i < sizeof...(Ts); ++i) {
            if (tuple == nullptr) {
              Py_DECREF(converted[i]);
            } else {
              PyTuple_SET_ITEM(tuple, i, converted[i]);
            }
          }
          return tuple;
        },
        std::move(value));
  }
};

// Instances of the module's classes: copied out under a shared borrow.
template <HasPyClass T>
struct Converter<T> {
  static bool from_py(PyObject* object, T& out) {
    PyTypeObject* type = class_type_or_die(class_type<T>(), PyClass<T>::def());
    if (!PyObject_TypeCheck(object, type)) {
      return raise_not_instance(object, PyClass<T>::def().bare_name());
    }
    SharedBorrow borrow(object);
    if (!borrow.ok()) return false;
    out = Instance<T>::from(object)->value;
    return true;
  }
  static PyObject* to_py(T value) { return wrap(std::move(value)).release(); }
};

template <HasPyEnum E>
struct Converter<E> {
  static bool from_py(PyObject* object, E& out) {
    std::optional<int64_t> value = enum_value_of(PyEnum<E>::table(), object);
    if (!value) return false;
    out = static_cast<E>(*value);
    return true;
  }
  static PyObject* to_py(E value) {
    return enum_member(PyEnum<E>::table(), static_cast<int64_t>(value));
  }
};

}  // namespace kavo::py
