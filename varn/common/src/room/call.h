// Room calls: the requests a client sends the room server on the room stream.
//
// The application hands each call over as JSON text, a one-member object
// naming the variant ({"Ping": {"id": 7}}); parse_call_json reads it with the
// strict JSON reader and encode_call writes it as one MessagePack value, the
// one-entry map {"Ping": {"id": 7}} with records keyed by field name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/room/channel_mask.h"
#include "varn/common/src/room/parameters.h"
#include "varn/common/src/room/user_data.h"

namespace varn {

struct PingCall {
  uint32_t id = 0;
  friend bool operator==(const PingCall&, const PingCall&) = default;
};

// What a peer changes about itself; absent fields stay as they are.
struct PeerChange {
  std::optional<UserData> user_data;  // structured when read from a call text
  std::optional<std::vector<std::string>> tags;
  std::optional<ParameterMap> parameters;
  friend bool operator==(const PeerChange&, const PeerChange&) = default;
};

struct ChangeSelfCall {
  PeerChange change;
  friend bool operator==(const ChangeSelfCall&, const ChangeSelfCall&) = default;
};

struct SetChannelMasksCall {
  ChannelMaskList masks;  // in the order given, not merged
  bool reset = false;
  friend bool operator==(const SetChannelMasksCall&, const SetChannelMasksCall&) = default;
};

struct SendMessageCall {
  std::vector<uint32_t> peer_ids;
  UserData message;  // structured when read from a call text, null included
  friend bool operator==(const SendMessageCall&, const SendMessageCall&) = default;
};

using Call = std::variant<PingCall, ChangeSelfCall, SetChannelMasksCall, SendMessageCall>;

// Reads a call text: whitespace, one object whose only member names the
// variant and holds its payload (an object keyed by field name or an array
// of the fields in order), whitespace.
// Errors: the JSON reader's message with its place ("{} at line {} column
// {}"): syntax errors, "recursion limit exceeded" past 127 levels,
// "trailing characters" (after the call); for the outer object "EOF while
// parsing a value", "expected value" (not an object or string, an empty
// object, a second member), "key must be a string", "unknown variant `{}`, expected one of
// `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`", "invalid type:
// unit variant, expected struct variant" (or newtype variant) for a bare
// variant name, "EOF while parsing an object"; for payloads the record and
// value errors ("missing field", "duplicate field", "invalid length",
// "trailing characters, expected {}" for an array longer than its record or
// mask pair, "invalid type", "invalid value").
Result<Call, json::JsonError> parse_call_json(std::span<const uint8_t> text);

// Appends the call as one MessagePack value: a one-entry map of the variant
// name and the payload, records keyed by field name. Failures (the writer's
// buffer limit) stay in the writer's status.
void encode_call(const Call& call, msgpack::MsgpackWriter& out);

// Debug form for logs, e.g. Ping { id: 7 }.
std::string debug_string(const Call& call);

}  // namespace varn
