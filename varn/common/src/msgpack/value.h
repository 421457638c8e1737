// MsgValue: a MessagePack value as a tree.
//
// Server events arrive as arbitrary MessagePack values; the room client reads
// each into a MsgValue, may rewrite a few fields, and writes it on as JSON
// text (write_value_json) or MessagePack (encode_msgpack_value). The tree
// keeps everything the wire distinguishes that a JSON or MessagePack writer
// needs: float widths, strings apart from binaries (and strings whose bytes
// are not UTF-8 apart from both), map order and repeated map keys, and
// extension types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varn::msgpack {

struct MsgValue;
struct MsgMapEntry;
using MsgArray = std::vector<MsgValue>;
// Pairs in stored order; keys of any kind; repeated keys kept.
using MsgMap = std::vector<MsgMapEntry>;
using MsgBinary = std::vector<uint8_t>;

// A str value whose bytes are not UTF-8, kept as read.
struct MsgInvalidString {
  std::string bytes;
  bool operator==(const MsgInvalidString&) const = default;
};

struct MsgExt {
  int8_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const MsgExt&) const = default;
};

struct MsgValue {
  // Index order matches Storage.
  enum class Kind : uint8_t {
    kNil,
    kBool,
    kUint,
    kNegInt,  // below 0 only; non-negative integers are kUint
    kF32,
    kF64,
    kString,  // valid UTF-8
    kInvalidString,
    kBinary,
    kArray,
    kMap,
    kExt,
  };
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, float, double, std::string,
                               MsgInvalidString, MsgBinary, MsgArray, MsgMap, MsgExt>;
  Storage value;

  MsgValue() = default;
  static MsgValue nil();
  static MsgValue boolean(bool b);
  static MsgValue uint(uint64_t u);
  // Non-negative values become kUint.
  static MsgValue integer(int64_t i);
  static MsgValue f32(float f);
  static MsgValue f64(double f);
  // Text; callers pass UTF-8 (see from_str_bytes for bytes off the wire).
  static MsgValue string(std::string s);
  // A str value's bytes: kString when they are UTF-8, else kInvalidString.
  static MsgValue from_str_bytes(std::string bytes);
  static MsgValue binary(MsgBinary b);
  static MsgValue array(MsgArray a);
  static MsgValue map(MsgMap m);
  static MsgValue ext(int8_t type, std::vector<uint8_t> data);

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_nil() const { return kind() == Kind::kNil; }
  // Pointers to the content when the value is of that kind, else nullptr.
  const bool* as_bool() const { return std::get_if<1>(&value); }
  const uint64_t* as_uint() const { return std::get_if<2>(&value); }
  const int64_t* as_neg_int() const { return std::get_if<3>(&value); }
  const float* as_f32() const { return std::get_if<4>(&value); }
  const double* as_f64() const { return std::get_if<5>(&value); }
  const std::string* as_string() const { return std::get_if<6>(&value); }
  const MsgInvalidString* as_invalid_string() const { return std::get_if<7>(&value); }
  const MsgBinary* as_binary() const { return std::get_if<8>(&value); }
  const MsgArray* as_array() const { return std::get_if<9>(&value); }
  const MsgMap* as_map() const { return std::get_if<10>(&value); }
  const MsgExt* as_ext() const { return std::get_if<11>(&value); }
  std::string* as_string() { return std::get_if<6>(&value); }
  MsgBinary* as_binary() { return std::get_if<8>(&value); }
  MsgArray* as_array() { return std::get_if<9>(&value); }
  MsgMap* as_map() { return std::get_if<10>(&value); }

  // The value of the first entry of a map whose key is the string `key`;
  // nullptr when there is none or this is no map.
  const MsgValue* find(std::string_view key) const;
  MsgValue* find(std::string_view key);

  // Structural equality (floats compare as numbers: NaN differs from NaN).
  bool operator==(const MsgValue& other) const;

 private:
  explicit MsgValue(Storage s);
};

struct MsgMapEntry {
  MsgValue key;
  MsgValue value;
  bool operator==(const MsgMapEntry&) const = default;
};

inline MsgValue MsgValue::nil() {
  return {};
}
inline MsgValue MsgValue::boolean(bool b) {
  return MsgValue(Storage(std::in_place_index<1>, b));
}
inline MsgValue MsgValue::uint(uint64_t u) {
  return MsgValue(Storage(std::in_place_index<2>, u));
}
inline MsgValue MsgValue::integer(int64_t i) {
  return i >= 0 ? uint(static_cast<uint64_t>(i)) : MsgValue(Storage(std::in_place_index<3>, i));
}
inline MsgValue MsgValue::f32(float f) {
  return MsgValue(Storage(std::in_place_index<4>, f));
}
inline MsgValue MsgValue::f64(double f) {
  return MsgValue(Storage(std::in_place_index<5>, f));
}
inline MsgValue MsgValue::string(std::string s) {
  return MsgValue(Storage(std::in_place_index<6>, std::move(s)));
}
inline MsgValue MsgValue::binary(MsgBinary b) {
  return MsgValue(Storage(std::in_place_index<8>, std::move(b)));
}
inline MsgValue MsgValue::array(MsgArray a) {
  return MsgValue(Storage(std::in_place_index<9>, std::move(a)));
}
inline MsgValue MsgValue::map(MsgMap m) {
  return MsgValue(Storage(std::in_place_index<10>, std::move(m)));
}
inline MsgValue MsgValue::ext(int8_t type, std::vector<uint8_t> data) {
  return MsgValue(Storage(std::in_place_index<11>, MsgExt{type, std::move(data)}));
}
inline MsgValue::MsgValue(Storage s) : value(std::move(s)) {}

inline bool MsgValue::operator==(const MsgValue& other) const {
  return value == other.value;
}

// A debugging text of the value (not JSON; for logs and test failures).
std::string debug_string(const MsgValue& value);

}  // namespace varn::msgpack
