// How a native parameter or result type reads in the type-stub file and in
// text signatures: StubType<T>::text(role) gives the annotation, StubDefault<P>
// the default a parameter shows ("" for a required one).
//
// A result held as Ref (a Python object the body builds itself, such as an
// awaitable) has no annotation of its own: its member gives one as a hint
// (python/bind.h), and the stub generator refuses a member without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "python/class.h"
#include "python/convert.h"
#include "python/enum.h"
#include "python/error.h"
#include "python/float_text.h"

namespace kavo::py {

// Parameters and results of one type can read differently: a bytes-like
// parameter takes several Python types, the result is bytes.
enum class Role { kParameter, kResult };

template <class T>
struct StubType;

// What StubType gives for a Ref: a member whose result contains it needs a hint.
inline constexpr std::string_view kRefStubType = "<Ref>";

template <>
struct StubType<void> {
  static std::string text(Role role) { return "None"; }
};
template <>
struct StubType<bool> {
  static std::string text(Role role) { return "bool"; }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct StubType<T> {
  static std::string text(Role role) { return "int"; }
};
template <>
struct StubType<float> {
  static std::string text(Role role) { return "float"; }
};
template <>
struct StubType<double> {
  static std::string text(Role role) { return "float"; }
};
template <>
struct StubType<std::string> {
  static std::string text(Role role) { return "str"; }
};
template <>
struct StubType<BytesView> {
  static std::string text(Role role) { return "bytes"; }
};
template <>
struct StubType<std::vector<uint8_t>> {
  static std::string text(Role role) {
    return role == Role::kResult ? "bytes" : "bytes | bytearray | typing.Sequence[int]";
  }
};
template <>
struct StubType<std::vector<float>> {
  static std::string text(Role role) { return "list[float]"; }
};
template <>
struct StubType<Samples> {
  static std::string text(Role role) { return "typing.Sequence[float]"; }
};
template <>
struct StubType<Dict> {
  static std::string text(Role role) { return "dict[typing.Any, typing.Any]"; }
};
template <>
struct StubType<Object> {
  static std::string text(Role role) { return "typing.Any"; }
};
template <const char* kStubAnnotation>
struct StubType<CheckedObject<kStubAnnotation>> {
  static std::string text(Role role) { return kStubAnnotation; }
};
template <>
struct StubType<Ref> {
  static std::string text(Role role) { return std::string(kRefStubType); }
};
template <class T>
struct StubType<std::optional<T>> {
  static std::string text(Role role) { return StubType<T>::text(role) + " | None"; }
};
template <class T, auto kDefault>
struct StubType<Default<T, kDefault>> {
  static std::string text(Role role) { return StubType<T>::text(role); }
};
template <class V>
struct StubType<varn::Result<V, PendingError>> {
  static std::string text(Role role) { return StubType<V>::text(role); }
};
template <class... Ts>
struct StubType<std::tuple<Ts...>> {
  static std::string text(Role role) {
    std::string out = "tuple[";
    bool first = true;
    ((out += (first ? "" : ", ") + StubType<Ts>::text(role), first = false), ...);
    return out + "]";
  }
};
template <HasPyClass T>
struct StubType<T> {
  static std::string text(Role role) { return PyClass<T>::def().bare_name(); }
};
template <HasPyEnum E>
struct StubType<E> {
  static std::string text(Role role) { return PyEnum<E>::table().def().bare_name(); }
};

template <class P>
struct StubDefault {
  static std::string text() { return ""; }
};
template <class T>
struct StubDefault<std::optional<T>> {
  static std::string text() { return "None"; }
};
template <class T, auto kDefault>
struct StubDefault<Default<T, kDefault>> {
  static std::string text() {
    const T value = Default<T, kDefault>{}.value;
    if constexpr (std::is_same_v<T, bool>) {
      return value ? "True" : "False";
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(value);
    } else if constexpr (std::is_same_v<T, float>) {
      return format_f32_literal(value);
    } else {
      return "...";  // enumeration members and other objects
    }
  }
};

}  // namespace kavo::py
