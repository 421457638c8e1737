// Field readers and writers shared by the call and room-hello records, which
// arrive as JSON and leave as MessagePack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varn/common/src/json/reader.h"
#include "varn/common/src/json/value.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/result.h"

namespace varn {

// A channel mask for one peer; peer id 0 sets the default for all peers.
struct PeerChannelMask {
  uint32_t peer_id = 0;
  uint64_t mask = 0;  // bit n selects channel n
  friend bool operator==(const PeerChannelMask&, const PeerChannelMask&) = default;
};

// Writes a JSON value as the MessagePack value it stands for: integers and
// headers in their smallest forms, other numbers as float 64, object members
// in their stored order (document order for user data; parameter maps are
// stored sorted). Recursion is bounded by the JSON reader's nesting limit.
void write_json_value(const json::JsonValue& value, msgpack::MsgpackWriter& out);

// Writes a mask list: an array of [peer id, mask] pairs.
void write_channel_mask_list(const std::vector<PeerChannelMask>& masks,
                             msgpack::MsgpackWriter& out);

// Reads an array of [peer id, mask] pairs, each exactly two integers (u32,
// u64), kept in order. Errors: invalid type against "a sequence" or "a tuple
// of size 2", "invalid length {n}, expected a tuple of size 2", "trailing
// characters" for a longer pair, the integers' type and range errors.
Result<std::vector<PeerChannelMask>, json::JsonError> read_channel_mask_list(json::JsonReader& in);

// Reads an array of strings. Errors: invalid type against "a sequence" or
// "a string".
Result<std::vector<std::string>, json::JsonError> read_string_list(json::JsonReader& in);

// Reads a JSON object as a parameter map: keys sorted byte-wise, one member
// per key, the last one given winning (also in nested objects).
// Errors: invalid type against "a map" for any other value, null included.
Result<json::JsonValue, json::JsonError> read_parameter_map(json::JsonReader& in);

// Reads an array, calling `read_element(in)` once per element.
template <class ReadElement>
Result<void, json::JsonError> read_sequence(json::JsonReader& in, ReadElement read_element) {
  if (auto begin = in.begin_array("a sequence"); !begin) return begin;
  for (;;) {
    auto more = in.next_element();
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (auto element = read_element(in); !element) return element;
  }
  return in.end_array();
}

}  // namespace varn
