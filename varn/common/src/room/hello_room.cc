/*
 * Writes a HelloRoom as a MessagePack record whose field count is worked out before any field is
 * written. The token is always written; every other field is written only when present or
 * non-empty. Each condition must match the one used in the count, or the header would not match
 * the entries that follow. `encode_bidi_hello_room` wraps the record in the one-entry "Room"
 * variant.
 */
#include "varn/common/src/room/hello_room.h"

#include "varn/common/src/position_wire.h"

namespace varn {
// The payload writers report failures through the writer's sticky status,
// which the caller reads once; their own results are dropped here.
void encode_hello_room(const HelloRoom& hello, msgpack::MsgpackWriter& out) {
  // Structured user data (no binary) is always written; binary user data is written only when it
  // has bytes.
  const auto* binary = hello.user_data.as_binary();
  const bool has_user_data = binary == nullptr || !binary->empty();
  // One for the token plus one per present field. For example, the test's full hello gives 1 + 6 =
  // 7, which is 0x87 in map form and 0x97 in array form.
  out.write_record_header(
      static_cast<uint32_t>(1 + hello.room_id.has_value() + has_user_data +
                            !hello.parameters.empty() + !hello.channel_masks.empty() +
                            !hello.positions.empty() + !hello.platform_identifiers.empty()));
  out.write_field_name("token");
  out.write_str(hello.token);
  if (hello.room_id) {
    out.write_field_name("room_id");
    out.write_str(*hello.room_id);
  }
  if (has_user_data) {
    out.write_field_name("user_data");
    (void)encode_user_data(hello.user_data, out);
  }
  if (!hello.parameters.empty()) {
    out.write_field_name("parameters");
    (void)encode_parameter_map(hello.parameters, out);
  }
  if (!hello.channel_masks.empty()) {
    out.write_field_name("channel_masks");
    (void)encode_channel_mask_list(hello.channel_masks, out);
  }
  if (!hello.positions.empty()) {
    out.write_field_name("positions");
    // The array header gives the count, then each position writes its own record.
    out.write_array_header(hello.positions.size());
    for (const Position& position : hello.positions) encode_position(position, out);
  }
  if (!hello.platform_identifiers.empty()) {
    out.write_field_name("platform_identifiers");
    out.write_array_header(hello.platform_identifiers.size());
    for (const auto& identifier : hello.platform_identifiers) out.write_str(identifier);
  }
}

// Produces 81 a4 "Room" before the record, as the tests show.
void encode_bidi_hello_room(const HelloRoom& hello, msgpack::MsgpackWriter& out) {
  out.write_variant("Room");
  encode_hello_room(hello, out);
}

}  // namespace varn
