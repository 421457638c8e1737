/*
 * Each take call decodes one frame item from the front of the buffer through frames_, which keeps
 * the count of bytes still due. A length starts a message and decides, against
 * kSocketMessageLimitBytes, whether it is skipped; a run of data is appended to message_ unless
 * skipping. When no bytes are due, the message or its skip is handed out and the state is reset
 * for the next length.
 */
#include "varn/client_lib/src/socket/message_assembler.h"

#include <algorithm>
#include <utility>

#include "varn/client_lib/src/ground/room_error.h"

namespace varn::client {
namespace {

// Makes room for `more` bytes in a message being put together, never
// beyond what the message still needs.
void reserve_for(std::vector<uint8_t>& message, size_t more, uint64_t announced) {
  size_t needed = message.size() + more;
  if (needed <= message.capacity()) return;
  // Capacity at least doubles, but never past the announced length. With announced 10,000 and runs
  // of 7 bytes, the reserves go 7, 14, 28 and so on, and the last is capped at 10,000, so a whole
  // message has no spare room.
  message.reserve(
      std::min(static_cast<size_t>(announced), std::max(needed, message.capacity() * 2)));
}

}  // namespace

Result<AssembledPiece, SocketFrameError> MessageAssembler::take(std::span<const uint8_t> buffered) {
  auto decoded = decode_socket_frame(frames_, buffered);
  if (!decoded) return Fail(decoded.error());
  AssembledPiece piece;
  piece.consumed = decoded->consumed;
  switch (decoded->kind) {
    case SocketFrameDecode::Kind::kNeedMore:
      return piece;
    case SocketFrameDecode::Kind::kLength:
      skipping_ = decoded->length > kSocketMessageLimitBytes;
      announced_ = decoded->length;
      break;
    case SocketFrameDecode::Kind::kData:
      if (!skipping_) {
        reserve_for(message_, piece.consumed, announced_);
        message_.insert(message_.end(), buffered.begin(),
                        buffered.begin() + static_cast<ptrdiff_t>(piece.consumed));
        piece.grown = piece.consumed;
      }
      break;
  }
  if (!skipping_) piece.progress = piece.consumed;
  // This is checked after a length too, so a length of 0 ends an empty message in the same call
  // that took it.
  if (frames_.due_bytes == 0) {
    if (skipping_) {
      piece.ended = MessageSkipped{announced_};
    } else {
      piece.ended = std::exchange(message_, {});
    }
    skipping_ = false;
  }
  return piece;
}

}  // namespace varn::client
