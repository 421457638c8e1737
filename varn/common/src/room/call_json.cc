// Reading call texts.
#include <array>
#include <string_view>

#include "varn/common/src/room/call.h"
#include "varn/common/src/room/json_fields.h"

namespace varn {
namespace {

using json::JsonError;
using json::JsonReader;

// Each name's index is its variant index. The switch in decode_call_variant and kChangeSelf depend
// on this order, and unknown_variant lists the names in it.
constexpr std::array<std::string_view, 4> kCallNames = {"Ping", "ChangeSelf", "SetChannelMasks",
                                                        "SendMessage"};
constexpr size_t kChangeSelf = 1;  // the one variant whose payload is a newtype

// Ping's single field, id, is required.
constexpr json::JsonField kPingFields[] = {{"id"}};
constexpr json::JsonRecord kPingRecord{"struct variant Call::Ping",
                                       "struct variant Call::Ping with 1 element", kPingFields};
// All three PeerChange fields may be left out.
constexpr json::JsonField kPeerChangeFields[] = {
    {"user_data", true}, {"tags", true}, {"parameters", true}};
constexpr json::JsonRecord kPeerChangeRecord{
    "struct PeerChange", "struct PeerChange with 3 elements", kPeerChangeFields};
// masks is required, and reset is optional and defaults to false.
constexpr json::JsonField kSetChannelMasksFields[] = {{"masks"}, {"reset", true}};
constexpr json::JsonRecord kSetChannelMasksRecord{
    "struct variant Call::SetChannelMasks", "struct variant Call::SetChannelMasks with 2 elements",
    kSetChannelMasksFields, 1};
// In object form, peer_ids may be left out and message is required. The array form is walked by
// hand in read_send_message.
constexpr json::JsonField kSendMessageFields[] = {{"peer_ids", true}, {"message"}};
constexpr json::JsonRecord kSendMessageRecord{"struct variant Call::SendMessage",
                                              "struct variant Call::SendMessage with 2 elements",
                                              kSendMessageFields};

// Builds, for example, unknown variant `Pong`, expected one of `Ping`, `ChangeSelf`,
// `SetChannelMasks`, `SendMessage`.
std::string unknown_variant(std::string_view name) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (size_t i = 0; i < kCallNames.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`' + std::string(kCallNames[i]) + '`';
  }
  return text;
}

// The match is exact and case-sensitive, so "ping" is unknown.
std::optional<size_t> find_variant(std::string_view name) {
  for (size_t i = 0; i < kCallNames.size(); ++i) {
    if (kCallNames[i] == name) return i;
  }
  return std::nullopt;
}

// Each element goes through read_u32. The first element that fails ends the read with its error,
// and no partial list is returned.
Result<std::vector<uint32_t>, JsonError> read_peer_ids(JsonReader& in) {
  std::vector<uint32_t> peer_ids;
  auto read = read_sequence(in, [&](JsonReader& element) -> Result<void, JsonError> {
    auto peer_id = element.read_u32();
    if (!peer_id) return Fail(peer_id.error());
    peer_ids.push_back(*peer_id);
    return {};
  });
  if (!read) return Fail(read.error());
  return peer_ids;
}

// The record has only one field, so the field index is ignored.
Result<Call, JsonError> read_ping(JsonReader& in) {
  PingCall ping;
  auto read =
      in.read_record(kPingRecord, [&](size_t, JsonReader& value) -> Result<void, JsonError> {
        auto id = value.read_u32();
        if (!id) return Fail(id.error());
        ping.id = *id;
        return {};
      });
  if (!read) return Fail(read.error());
  return ping;
}

// This differs from the hello, where user_data null packs as nil: here null in any field leaves it
// absent, so {"user_data":null} and {} give the same change.
Result<Call, JsonError> read_change_self(JsonReader& in) {
  PeerChange change;
  auto read = in.read_record(kPeerChangeRecord,
                             [&](size_t field, JsonReader& value) -> Result<void, JsonError> {
                               // null stands for an absent field.
                               auto null = value.read_null();
                               if (!null) return Fail(null.error());
                               if (*null) return {};
                               switch (field) {
                                 case 0: {
                                   auto user_data = decode_user_data(value);
                                   if (!user_data) return Fail(user_data.error());
                                   change.user_data = std::move(*user_data);
                                   return {};
                                 }
                                 case 1: {
                                   auto tags = read_string_list(value);
                                   if (!tags) return Fail(tags.error());
                                   change.tags = std::move(*tags);
                                   return {};
                                 }
                                 default: {
                                   auto parameters = read_parameter_map(value);
                                   if (!parameters) return Fail(parameters.error());
                                   change.parameters = std::move(*parameters);
                                   return {};
                                 }
                               }
                             });
  if (!read) return Fail(read.error());
  return ChangeSelfCall{std::move(change)};
}

// Field 0 is masks. The only other field, reset, is read as a JSON boolean.
Result<Call, JsonError> read_set_channel_masks(JsonReader& in) {
  SetChannelMasksCall call;
  auto read = in.read_record(kSetChannelMasksRecord,
                             [&](size_t field, JsonReader& value) -> Result<void, JsonError> {
                               if (field == 0) {
                                 auto masks = read_channel_mask_list(value);
                                 if (!masks) return Fail(masks.error());
                                 call.masks = std::move(*masks);
                                 return {};
                               }
                               auto reset = value.read_bool();
                               if (!reset) return Fail(reset.error());
                               call.reset = *reset;
                               return {};
                             });
  if (!read) return Fail(read.error());
  return call;
}

// Object form goes through read_record. The array form is walked by hand so that both short arrays
// share one error.
Result<Call, JsonError> read_send_message(JsonReader& in) {
  SendMessageCall call;
  auto read_field = [&](size_t field, JsonReader& value) -> Result<void, JsonError> {
    if (field == 0) {
      auto peer_ids = read_peer_ids(value);
      if (!peer_ids) return Fail(peer_ids.error());
      call.peer_ids = std::move(*peer_ids);
      return {};
    }
    auto message = decode_user_data(value);
    if (!message) return Fail(message.error());
    call.message = std::move(*message);
    return {};
  };
  // The colon after the variant key is consumed here, so that peek sees the payload's first
  // character and can choose between the two forms.
  if (auto colon = in.colon(); !colon) return Fail(colon.error());
  if (in.peek() != '[') {
    auto read = in.read_record(kSendMessageRecord, read_field);
    if (!read) return Fail(read.error());
    return call;
  }
  // In array form an absent first element defaults to no peers, so the
  // message is what is missing from an empty array: both short arrays fail
  // with length 1.
  if (auto begin = in.begin_array(kSendMessageRecord.expecting); !begin) return Fail(begin.error());
  // Exactly two elements are read. A third one is left for end_array, which reports it.
  for (size_t field = 0; field < 2; ++field) {
    auto more = in.next_element();
    if (!more) return Fail(more.error());
    if (!*more) {
      return Fail(in.data_error("invalid length 1, expected " +
                                std::string(kSendMessageRecord.length_text)));
    }
    if (auto read = read_field(field, in); !read) return Fail(read.error());
  }
  if (auto end = in.end_array(kSendMessageRecord.length_text); !end) return Fail(end.error());
  return call;
}

// Reads the outer one-member object. A leading string is always an error, the single key names the
// variant, that variant's reader consumes the payload, and a closing brace must follow at once.
Result<Call, JsonError> decode_call_variant(JsonReader& in) {
  auto next = in.peek();
  if (!next) return Fail(in.peek_error("EOF while parsing a value"));
  if (*next == '"') {
    // A bare variant name carries no payload, which every call needs.
    auto name = in.read_string();
    if (!name) return Fail(name.error());
    auto variant = find_variant(*name);
    if (!variant) return Fail(in.data_error(unknown_variant(*name)));
    // ChangeSelf's payload is a PeerChange rather than a record of call fields, so its message
    // names a newtype variant.
    return Fail(in.data_error(*variant == kChangeSelf
                                  ? "invalid type: unit variant, expected newtype variant"
                                  : "invalid type: unit variant, expected struct variant"));
  }
  if (*next != '{') return Fail(in.peek_error("expected value"));
  if (auto begin = in.begin_object("a call"); !begin) return Fail(begin.error());

  auto key_start = in.peek();
  if (!key_start) return Fail(in.peek_error("EOF while parsing a value"));
  // An empty object names no variant, and this is reported as expected value.
  if (*key_start == '}') return Fail(in.peek_error("expected value"));
  if (*key_start != '"') return Fail(in.peek_error("key must be a string"));
  auto key = in.next_key();
  if (!key) return Fail(key.error());
  auto variant = find_variant(**key);
  if (!variant) return Fail(in.data_error(unknown_variant(**key)));

  // The cases must follow the kCallNames order. Any index past 2 is SendMessage.
  Result<Call, JsonError> call = [&] {
    switch (*variant) {
      case 0:
        return read_ping(in);
      case 1:
        return read_change_self(in);
      case 2:
        return read_set_channel_masks(in);
      default:
        return read_send_message(in);
    }
  }();
  if (!call) return call;

  // Anything but } after the payload is refused, for example a comma that starts a second member.
  // End of input here reports an unfinished object.
  auto close = in.peek();
  if (!close) return Fail(in.error("EOF while parsing an object"));
  if (*close != '}') return Fail(in.error("expected value"));
  if (auto end = in.end_object(); !end) return Fail(end.error());
  return call;
}

}  // namespace

Result<Call, JsonError> parse_call_json(std::span<const uint8_t> text) {
  JsonReader in(text);
  auto call = decode_call_variant(in);
  if (!call) return call;
  // Only whitespace may follow the call. finish reports anything else as trailing characters.
  if (auto end = in.finish(); !end) return Fail(end.error());
  return call;
}

}  // namespace varn
