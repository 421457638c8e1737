#include "varn/common/src/room/hello_room.h"

#include "varn/common/src/position_wire.h"

namespace varn {
namespace {

size_t parameter_count(const json::JsonValue& parameters) {
  const auto* members = parameters.as_object();
  return members != nullptr ? members->size() : 0;
}

}  // namespace

void encode_hello_room(const HelloRoom& hello, msgpack::MsgpackWriter& out) {
  const bool has_parameters = parameter_count(hello.parameters) > 0;
  out.write_record_header(
      static_cast<uint32_t>(1 + hello.room_id.has_value() + !hello.user_data.empty() +
                            has_parameters + !hello.channel_masks.empty() +
                            !hello.positions.empty() + !hello.platform_identifiers.empty()));
  out.write_field_name("token");
  out.write_str(hello.token);
  if (hello.room_id) {
    out.write_field_name("room_id");
    out.write_str(*hello.room_id);
  }
  if (!hello.user_data.empty()) {
    out.write_field_name("user_data");
    out.write_bin(hello.user_data);
  }
  if (has_parameters) {
    out.write_field_name("parameters");
    write_json_value(hello.parameters, out);
  }
  if (!hello.channel_masks.empty()) {
    out.write_field_name("channel_masks");
    write_channel_mask_list(hello.channel_masks, out);
  }
  if (!hello.positions.empty()) {
    out.write_field_name("positions");
    out.write_array_header(hello.positions.size());
    for (const Position& position : hello.positions) encode_position(position, out);
  }
  if (!hello.platform_identifiers.empty()) {
    out.write_field_name("platform_identifiers");
    out.write_array_header(hello.platform_identifiers.size());
    for (const auto& identifier : hello.platform_identifiers) out.write_str(identifier);
  }
}

void encode_bidi_hello_room(const HelloRoom& hello, msgpack::MsgpackWriter& out) {
  out.write_variant("Room");
  encode_hello_room(hello, out);
}

}  // namespace varn
