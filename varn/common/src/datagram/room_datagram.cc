/*
 * Reads the media part of room datagrams and writes their session prefix, on the split the header
 * does inline.
 */
#include "varn/common/src/datagram/room_datagram.h"

#include <cassert>

#include "varn/common/src/h3/varint.h"

namespace varn {

std::span<const uint8_t> room_datagram_media(std::span<const uint8_t> datagram) noexcept {
  if (auto room = split_room_datagram(datagram)) return room->media;
  // A datagram shorter than its announced prefix loses only its first byte.
  return datagram.empty() ? datagram : datagram.subspan(1);
}

void append_room_datagram_prefix(uint64_t session_id, std::vector<uint8_t>& out) {
  const auto appended = h3::append_varint(session_id / 4, out);
  assert(appended);
  (void)appended;
}

}  // namespace varn
