/*
 * Drops written bytes from the front of the buffer and cuts a socket message into in-order views
 * of at most kSocketPieceBytes, copying nothing.
 */
#include "varn/common/src/webtransport/framed_write_buffer.h"

#include <algorithm>
#include <cassert>

namespace varn::webtransport {

void FramedWriteBuffer::consume(size_t n) {
  assert(n <= bytes_.size());
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<std::span<const uint8_t>> socket_message_pieces(std::span<const uint8_t> message) {
  std::vector<std::span<const uint8_t>> pieces;
  // Ceiling division: 10000 bytes reserve (10000 + 4095) / 4096 = 3 pieces.
  pieces.reserve((message.size() + kSocketPieceBytes - 1) / kSocketPieceBytes);
  for (size_t offset = 0; offset < message.size(); offset += kSocketPieceBytes) {
    pieces.push_back(message.subspan(offset, std::min(kSocketPieceBytes, message.size() - offset)));
  }
  return pieces;
}

}  // namespace varn::webtransport
