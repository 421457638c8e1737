// Join parameters and the connect options hidden among them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn {

// String keys in byte-wise ascending order, one entry per key; nested
// objects in the values are sorted the same way (json::sorted_unique).
using ParameterMap = std::map<std::string, json::JsonValue>;

// The reserved parameter that holds the ConnectOptions. It stays in the
// room's own map and is removed from the copy sent in the room hello.
inline constexpr std::string_view kConnectOptionsKey = "__internal";

// Reads a JSON object as a parameter map: members in document order, a
// repeated key replaces the earlier value (the last one wins), at every
// level. Errors: any other value than an object (null included), "invalid
// type: {}, expected a map".
Result<ParameterMap, json::JsonError> decode_parameter_map(const json::JsonValue& value);

// Writes a JSON value as MessagePack: null nil, booleans, unsigned and
// negative integers in their shortest forms, a float as float 64 (0xcb),
// a string as str, an array in order, an object as a map in ascending key
// order with one entry per key (the last member given). Fails only with the
// writer's error.
Result<void, msgpack::MsgpackEncodeError> encode_json_value(const json::JsonValue& value,
                                                            msgpack::MsgpackWriter& writer);

// A map header with the entry count, then each key as str and each value by
// encode_json_value, in ascending key order.
Result<void, msgpack::MsgpackEncodeError> encode_parameter_map(const ParameterMap& parameters,
                                                               msgpack::MsgpackWriter& writer);

// Relaxed certificate checks for the room server's QUIC connection.
struct ConnectOptions {
  bool allow_invalid_certificates = false;  // accept any server certificate
  bool allow_invalid_hostnames = false;     // accept a certificate issued for another name
  bool operator==(const ConnectOptions&) const = default;
};

// Reads ConnectOptions from an object (members "allow_invalid_certificates"
// and "allow_invalid_hostnames", each a boolean, each may be absent; other
// members ignored; a member given twice refused) or an array of at most two
// booleans in field order (missing ones false). Errors: "invalid type: {},
// expected a boolean", "duplicate field `{}`", "invalid length {}, expected
// struct ConnectOptions with 2 elements", "invalid type: {}, expected
// struct ConnectOptions".
Result<ConnectOptions, json::JsonError> decode_connect_options(const json::JsonValue& value);

// The options of the "__internal" entry of a room's parameters, or none when
// the entry is absent or does not decode (then both checks stay on).
std::optional<ConnectOptions> read_connect_options(const ParameterMap& parameters);

}  // namespace varn
