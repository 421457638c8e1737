// Strict JSON reader (RFC 8259) with positioned error messages.
//
// Every JSON text of the system (call texts, authorization texts, gateway
// replies, token headers and claims) goes through this reader:
// - whitespace is space, tab, line feed and carriage return only (a byte
//   order mark is an error);
// - arrays and objects nest at most 127 levels deep when read as values:
//   the reader starts with a budget of 128, takes one unit per level opened
//   and refuses the level that would leave it at 0 ("recursion limit
//   exceeded"); skipped values are not limited;
// - strings must be UTF-8 and may not hold raw control bytes; \u escapes of
//   surrogates must form pairs;
// - after the top-level value only whitespace may follow ("trailing
//   characters").
//
// Errors carry the message and the place where reading stopped, displayed
// as "{message} at line {line} column {column}" (both from 1, the column in
// bytes). Messages of malformed text:
//   "EOF while parsing a value" / "a list" / "an object" / "a string",
//   "expected value", "expected ident", "expected `:`", "expected `,` or `]`",
//   "expected `,` or `}`", "key must be a string", "trailing comma",
//   "trailing characters", "invalid number", "number out of range",
//   "invalid escape", "lone leading surrogate in hex escape",
//   "unexpected end of hex escape",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "invalid unicode code point", "recursion limit exceeded".
// Messages of typed reads (same templates as the MessagePack readers):
//   "invalid type: {found}, expected {expected}", "invalid value: ...",
//   "invalid length {n}, expected {expected}", "missing field `{}`",
//   "duplicate field `{}`", "unknown variant `{}`, expected {}".
//
// The pull interface reads one token at a time; typed readers of records
// are built on it (read_record), and read_value buffers any value as a
// JsonValue tree for readers that try several forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn/base/src/function_ref.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"

namespace varn::json {

inline constexpr uint32_t kJsonDepthBudget = 128;

struct JsonError {
  std::string message;
  // 0 when the error has no place (errors of a tree built earlier).
  size_t line = 0;
  size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

// A number as written: an integer that fits 64 bits keeps its integer kind.
struct JsonNumber {
  enum class Kind : uint8_t { kUint, kNegInt, kFloat };
  Kind kind = Kind::kUint;
  uint64_t u = 0;  // kUint
  int64_t i = 0;   // kNegInt (below 0)
  double f = 0;    // kFloat (finite)
};

struct JsonField {
  std::string_view name;
  // Optional fields may be absent from the object form (the caller keeps
  // its default); required ones fail with "missing field `{}`".
  bool optional = false;
};

struct JsonRecord {
  std::string_view expecting;    // "struct HelloRoom"
  std::string_view length_text;  // "struct HelloRoom with 7 elements"
  std::span<const JsonField> fields;
  // Elements the array form needs at least; the rest take their defaults
  // (the caller's). Defaults to all fields.
  std::optional<size_t> min_array_length = std::nullopt;
};

class JsonReader {
 public:
  using Error = JsonError;
  using FieldReader = FunctionRef<Result<void, Error>(size_t field, JsonReader& in)>;

  explicit JsonReader(std::string_view text, uint32_t depth_budget = kJsonDepthBudget)
      : text_(text), depth_(depth_budget) {}
  explicit JsonReader(std::span<const uint8_t> text, uint32_t depth_budget = kJsonDepthBudget)
      : JsonReader(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                   depth_budget) {}

  // Skips whitespace and returns the next byte without consuming it, or
  // none at the end of the text.
  std::optional<uint8_t> peek();
  // Consumes the byte peek() returned.
  void eat() { ++index_; }
  size_t offset() const { return index_; }

  // An error placed at the last byte read / at the next byte.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;

  // Reads any one value into a tree (depth-limited).
  Result<JsonValue, Error> read_value();
  // Passes one value without building it: iterative, no depth limit, UTF-8
  // of strings not checked, but the syntax must be well-formed.
  Result<void, Error> skip_value();
  // Only whitespace may follow: else "trailing characters".
  Result<void, Error> finish();

  // Scalars. A value of another kind fails with "invalid type" against the
  // expectation ("u64", "u32", "i32", "a boolean", "a string"); an
  // integer out of range with "invalid value"; numbers with a fraction or
  // exponent, beyond 64 bits or minus zero are floats.
  Result<uint64_t, Error> read_u64();
  Result<uint32_t, Error> read_u32();
  Result<int32_t, Error> read_i32();
  Result<bool, Error> read_bool();
  Result<std::string, Error> read_string();
  // Any number.
  Result<JsonNumber, Error> read_number();
  // Consumes a null and returns true; returns false (consuming nothing but
  // whitespace) when the next value is no null.
  Result<bool, Error> read_null();

  // After next_key the colon is read by whichever call reads the member's
  // value; a caller that wants to peek() at the value first calls colon().
  Result<void, Error> colon();

  // Containers. begin_array/begin_object take one depth unit and fail with
  // "invalid type" against `expecting` when the next value is not one;
  // next_element/next_key read the separators ("expected `,` or `]`",
  // "trailing comma", ...) and return false at the closing bracket;
  // next_key also reads the key (the colon follows with the value).
  // end_array/end_object consume the closing bracket after the caller
  // stopped reading elements and give the depth unit back; if more follow,
  // "trailing characters", which end_array continues with ", expected
  // {length_text}" when given one, so that an array of a fixed length that
  // holds more names what it should have been.
  Result<void, Error> begin_array(std::string_view expecting);
  Result<bool, Error> next_element();
  Result<void, Error> end_array(std::string_view length_text = {});
  Result<void, Error> begin_object(std::string_view expecting);
  Result<std::optional<std::string>, Error> next_key();
  Result<void, Error> end_object();

  // A record in object form (keys in any order, unknown keys skipped,
  // "duplicate field `{}`", "missing field `{}`" for the first required
  // field absent) or array form (fields in order; fewer than needed: "invalid
  // length {n}, expected {length_text}"; more: "trailing characters,
  // expected {length_text}").
  // Anything else: "invalid type" against `expecting`.
  Result<void, Error> read_record(const JsonRecord& record, FieldReader read_field);

  // "invalid type: {found}, expected {expecting}" describing (and
  // consuming) the next value, placed as the typed reads place it.
  Error invalid_type_here(std::string_view expecting);
  // A typed-read message placed at the current position.
  Error data_error(std::string message) const { return error(std::move(message)); }

 private:
  struct Position {
    size_t line;
    size_t column;
  };
  Position position_of(size_t index) const;
  std::optional<uint8_t> peek_raw() const {
    if (index_ < text_.size()) return static_cast<uint8_t>(text_[index_]);
    return std::nullopt;
  }
  template <class T>
  Result<T, Error> read_integer(std::string_view expecting);
  Result<void, Error> parse_ident(std::string_view rest);
  Result<JsonNumber, Error> parse_number();
  Result<std::string, Error> parse_string();
  Result<void, Error> parse_escape(std::string& out);
  Result<uint16_t, Error> parse_hex4();
  Result<void, Error> skip_string();
  Result<void, Error> skip_number();
  Result<void, Error> parse_colon();
  Result<void, Error> enter();
  void leave() { ++depth_; }
  Result<void, Error> read_value_into(JsonValue& slot);

  std::string_view text_;
  size_t index_ = 0;
  uint32_t depth_;
  // Whether the next next_element/next_key call reads the first item.
  bool first_ = false;
  // next_key read a key whose colon the next value read consumes.
  bool colon_pending_ = false;
};

// Reads `text` as exactly one JSON value (whitespace around it allowed).
Result<JsonValue, JsonError> parse_json(std::string_view text,
                                        uint32_t depth_budget = kJsonDepthBudget);

}  // namespace varn::json
