// Puts the messages of one incoming reliable socket stream together from
// its bytes, without any I/O: the reader hands it what it has buffered and
// learns how much was taken, how much of it went towards a message the
// program will see, and which message, if any, those bytes made whole.
//
// A message announced above kSocketMessageLimitBytes is skipped: its bytes
// are taken and thrown away, and they count as no progress, so a sender
// cannot look busy by sending what is never delivered. A message holds no
// spare capacity while it waits to be read, and an announced length costs
// nothing by itself: room is made as the bytes come, never beyond what the
// message still needs.
//
//   MessageAssembler assembler;
//   for (;;) {
//     auto piece = assembler.take(buffered);        // a framing error ends the stream
//     if (piece->consumed == 0) ...read more...
//     drop piece->consumed bytes from the front of buffered;
//     if (auto* message = std::get_if<std::vector<uint8_t>>(&piece->ended)) ...deliver...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/socket/socket_frame.h"

namespace varn::client {

// An oversize message whose last byte was thrown away.
struct MessageSkipped {
  uint64_t length = 0;
  friend bool operator==(const MessageSkipped&, const MessageSkipped&) = default;
};
struct NothingEnded {
  friend bool operator==(const NothingEnded&, const NothingEnded&) = default;
};
// What the bytes of a piece ended: nothing, a whole message, or a skip.
using MessageEnd = std::variant<NothingEnded, std::vector<uint8_t>, MessageSkipped>;

struct AssembledPiece {
  // Bytes taken from the front of the input; 0 when more must be buffered.
  size_t consumed = 0;
  // Of them, bytes of a message that will be delivered (its length or its
  // data): what the stream brought towards the program.
  size_t progress = 0;
  // Of them, bytes added to the message being put together.
  size_t grown = 0;
  MessageEnd ended;
};

class MessageAssembler {
 public:
  // Takes the next length or run of data from the front of `buffered`.
  // Errors: a length that is no non-negative integer (the stream is
  // malformed; nothing was taken).
  Result<AssembledPiece, SocketFrameError> take(std::span<const uint8_t> buffered);

  // Whether a message was announced and not all of its bytes have come
  // (also while one is skipped).
  bool in_message() const { return frames_.due_bytes > 0; }

 private:
  SocketFrameReader frames_;
  std::vector<uint8_t> message_;
  uint64_t announced_ = 0;
  bool skipping_ = false;
};

}  // namespace varn::client
