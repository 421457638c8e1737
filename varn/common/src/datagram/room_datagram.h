// The framing of a room datagram: the WebTransport session's quarter stream
// id as a QUIC varint (RFC 9297, section 2.1; the single byte 0x00 for
// session 0), then a media datagram (media_datagram.h). Every reader and
// writer of room datagrams cuts and writes the prefix here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varn/common/src/h3/varint.h"

namespace varn {

// The prefix of session 0, the session a room opens; the audio codec writes
// and reads only this one.
inline constexpr std::array<uint8_t, 1> kSessionZeroPrefix{0x00};

// A room datagram cut after its prefix; both parts view the datagram.
struct RoomDatagram {
  std::span<const uint8_t> prefix;  // 1, 2, 4 or 8 bytes, as received
  std::span<const uint8_t> media;   // the media datagram, possibly empty
};

// Cuts `datagram` after the varint whose length its first byte announces,
// whatever the varint's value. None when the datagram is empty or shorter
// than that varint. Inline: every datagram in both directions passes here.
inline std::optional<RoomDatagram> split_room_datagram(std::span<const uint8_t> datagram) noexcept {
  if (datagram.empty()) return std::nullopt;
  const size_t prefix = h3::varint_size_from_first_byte(datagram[0]);
  if (datagram.size() < prefix) return std::nullopt;
  return RoomDatagram{datagram.first(prefix), datagram.subspan(prefix)};
}

// The media datagram as the room reads it on the way in and out: after the
// prefix; after the first byte alone when the datagram is shorter than its
// prefix announces (such a datagram is still read as far as it goes); empty
// for an empty datagram.
std::span<const uint8_t> room_datagram_media(std::span<const uint8_t> datagram) noexcept;

// Appends the prefix of the session whose CONNECT stream is `session_id`:
// its quarter stream id in the shortest varint form. Any stream id divided
// by 4 is below 2^62, so this always fits a varint.
void append_room_datagram_prefix(uint64_t session_id, std::vector<uint8_t>& out);

}  // namespace varn
