/*
 * Reads and writes the head of unidirectional streams and maps a stream type to what the
 * connection does with it. Only the WebTransport type is followed by a second varint, the session
 * id.
 */
#include "varn/common/src/h3/uni_stream.h"

namespace varn::h3 {

Result<Decoded<UniStreamHeader>, Incomplete> decode_uni_stream_header(
    std::span<const uint8_t> bytes) {
  auto type = decode_varint(bytes);
  if (!type) return Fail(type.error());
  if (type->value != kStreamTypeWebTransport) {
    return Decoded<UniStreamHeader>{{type->value, std::nullopt}, type->consumed};
  }
  auto session = decode_varint(bytes.subspan(type->consumed));
  // needed is counted from the start of the stream, so the type's length is added. Example: 0x40
  // 0x54 0x80 gives 2 + 4 = 6.
  if (!session) return Fail(Incomplete{type->consumed + session.error().needed});
  return Decoded<UniStreamHeader>{{type->value, session->value},
                                  type->consumed + session->consumed};
}

Result<void, EncodeError> encode_webtransport_uni_stream_header(uint64_t session_id,
                                                                std::vector<uint8_t>& out) {
  // Checked before any push_back, so a too-large id leaves out untouched and append_varint below
  // cannot fail.
  if (varint_size(session_id) == 0) return Fail(EncodeError::kVarintTooLarge);
  // The type 0x54 is written in its two-byte form, 0x40 0x54, although it would fit in one byte.
  out.push_back(0x40);
  out.push_back(static_cast<uint8_t>(kStreamTypeWebTransport));
  return append_varint(session_id, out);
}

UniStreamAction uni_stream_action(uint64_t type, bool control_seen) {
  switch (type) {
    case kStreamTypeControl:
      return control_seen ? UniStreamAction::kCloseConnection : UniStreamAction::kReadControl;
    case kStreamTypeQpackEncoder:
    case kStreamTypeQpackDecoder:
      return UniStreamAction::kHoldOpen;
    case kStreamTypeWebTransport:
      return UniStreamAction::kWebTransport;
    // Push streams share the default branch with unknown types.
    case kStreamTypePush:
    default:
      return UniStreamAction::kStopSending;
  }
}

}  // namespace varn::h3
