// JsonValue: a JSON document as a tree.
//
// Objects keep their members in document order with repeated keys kept, so
// a reader can apply its own rule (first wins, last wins, refuse) and a tree
// can be turned into other value kinds without losing anything. Numbers keep
// the kind they were written as: an integer without fraction or exponent
// that fits 64 bits is an unsigned or a negative integer, anything else
// (fraction, exponent, out of the integer ranges, minus zero) a float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varn::json {

struct JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kUint, kNegInt, kFloat, kString, kArray, kObject };

  // Index order matches Kind. kNegInt holds values below 0 only; kFloat
  // holds finite values only.
  using Storage = std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string,
                               JsonArray, JsonObject>;
  Storage value;  // null by default

  JsonValue() = default;
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue uint(uint64_t u);
  // Non-negative values become kUint.
  static JsonValue integer(int64_t i);
  static JsonValue number(double f);
  static JsonValue string(std::string s);
  static JsonValue array(JsonArray a);
  static JsonValue object(JsonObject o);

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  // Pointers to the content when the value is of that kind, else nullptr.
  const bool* as_bool() const { return std::get_if<1>(&value); }
  const uint64_t* as_uint() const { return std::get_if<2>(&value); }
  const int64_t* as_neg_int() const { return std::get_if<3>(&value); }
  const double* as_float() const { return std::get_if<4>(&value); }
  const std::string* as_string() const { return std::get_if<5>(&value); }
  const JsonArray* as_array() const { return std::get_if<6>(&value); }
  const JsonObject* as_object() const { return std::get_if<7>(&value); }
  JsonArray* as_array() { return std::get_if<6>(&value); }
  JsonObject* as_object() { return std::get_if<7>(&value); }

  // The value of the first member named `key` of an object; nullptr when
  // there is none or this is no object.
  const JsonValue* find(std::string_view key) const;

  bool operator==(const JsonValue&) const;

 private:
  explicit JsonValue(Storage s);
};

struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonValue JsonValue::null() {
  return {};
}
inline JsonValue JsonValue::boolean(bool b) {
  return JsonValue(Storage(std::in_place_index<1>, b));
}
inline JsonValue JsonValue::uint(uint64_t u) {
  return JsonValue(Storage(std::in_place_index<2>, u));
}
inline JsonValue JsonValue::integer(int64_t i) {
  return i >= 0 ? uint(static_cast<uint64_t>(i)) : JsonValue(Storage(std::in_place_index<3>, i));
}
inline JsonValue JsonValue::number(double f) {
  return JsonValue(Storage(std::in_place_index<4>, f));
}
inline JsonValue JsonValue::string(std::string s) {
  return JsonValue(Storage(std::in_place_index<5>, std::move(s)));
}
inline JsonValue JsonValue::array(JsonArray a) {
  return JsonValue(Storage(std::in_place_index<6>, std::move(a)));
}
inline JsonValue JsonValue::object(JsonObject o) {
  return JsonValue(Storage(std::in_place_index<7>, std::move(o)));
}
inline JsonValue::JsonValue(Storage s) : value(std::move(s)) {}

inline bool JsonValue::operator==(const JsonValue& other) const {
  return value == other.value;
}

inline const JsonValue* JsonValue::find(std::string_view key) const {
  if (const auto* object = as_object()) {
    for (const auto& member : *object) {
      if (member.key == key) return &member.value;
    }
  }
  return nullptr;
}

// Returns `value` with every object, at every level, sorted by key
// (byte-wise) with one member per key, the last one given winning: the
// shape of parameter maps.
JsonValue sorted_unique(JsonValue value);

}  // namespace varn::json

namespace varn::json {

// How a typed reader's message names a value found: "unit value",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const JsonValue& value);

// The description of a string found, shared by the JSON and MessagePack
// readers so that their messages agree: the word string and the text in
// quotes, with quote, backslash, \t, \r, \n and NUL escaped and other control
// characters as \u{hex}.
std::string describe_string(std::string_view text);

// Messages of typed reads of a tree (they carry no place):
// "invalid type: {found}, expected {expected}" and friends.
std::string invalid_type_message(const JsonValue& found, std::string_view expected);
std::string invalid_length_message(size_t length, std::string_view expected);

}  // namespace varn::json
