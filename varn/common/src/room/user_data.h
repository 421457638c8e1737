// A peer's user data: a structured value given by the program, or bytes.
//
// Structured user data comes from JSON (an authorization text or a call
// text) and is packed into MessagePack bytes before it is sent in a room
// hello; inside a call it is written as the value itself. Binary user data
// is most often such packed bytes; in rooms with a cipher it travels sealed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/msgpack/value.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn {

struct UserData {
  // Index 0: Structured, index 1: Binary. The default is Binary with zero
  // bytes.
  std::variant<msgpack::MsgValue, std::vector<uint8_t>> form{std::in_place_index<1>};

  static UserData structured(msgpack::MsgValue value) {
    return {decltype(form)(std::in_place_index<0>, std::move(value))};
  }
  static UserData binary(std::vector<uint8_t> bytes) {
    return {decltype(form)(std::in_place_index<1>, std::move(bytes))};
  }

  bool is_structured() const { return form.index() == 0; }
  const msgpack::MsgValue* as_structured() const { return std::get_if<0>(&form); }
  const std::vector<uint8_t>* as_binary() const { return std::get_if<1>(&form); }
  std::vector<uint8_t>* as_binary() { return std::get_if<1>(&form); }

  bool operator==(const UserData&) const = default;
};

// "Structured(...)" or "Binary([1, 2])": for logs.
std::string debug_string(const UserData& user_data);

// The MessagePack tree of a JSON value: null nil, booleans, integers that
// fit 64 bits as unsigned or negative integers, every other number as a
// float64, strings, arrays in order, objects as maps of (string, value)
// pairs in document order with repeated keys kept.
msgpack::MsgValue value_tree_from_json(const json::JsonValue& value);

// User data read from JSON is always Structured (any JSON value, null
// included, is a valid value tree). Never fails for a buffered value.
Result<UserData, json::JsonError> decode_user_data(const json::JsonValue& value);
// Reads one JSON value from `reader` (depth-limited like every value read)
// and takes it as Structured user data. Errors: the reader's.
Result<UserData, json::JsonError> decode_user_data(json::JsonReader& reader);

// Writes user data where a record carries it: Binary as a bin value (0xc4,
// 0xc5 or 0xc6 header), Structured as the value itself
// (encode_msgpack_value), not wrapped in bin. Fails only with the writer's
// error.
Result<void, msgpack::MsgpackEncodeError> encode_user_data(const UserData& user_data,
                                                           msgpack::MsgpackWriter& writer);

// Failure of pack_user_value: shows "packing user value"; `source` is the
// encoder's error.
struct PackUserValueError {
  msgpack::MsgpackEncodeError source;
  std::string to_string() const { return "packing user value"; }
  bool operator==(const PackUserValueError&) const = default;
};

// Binary user data comes back unchanged; Structured becomes Binary holding
// its MessagePack encoding (records as maps). Fails only when the encoder
// does (its buffer cannot grow).
Result<UserData, PackUserValueError> pack_user_value(UserData user_data);

}  // namespace varn
