// The buffer of a framed writer on a QUIC send stream (the room stream and
// reliable-socket streams), and how a socket message is cut for it.
//
// Frames are appended to the buffer; before a frame is added while 8,192 or
// more bytes wait, the owner writes the buffer out completely, and a flush
// writes it out whatever it holds. Small frames thus share stream writes,
// while a large message never sits whole in the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varn::webtransport {

class FramedWriteBuffer {
 public:
  // Initial capacity, and the mark at which the buffer is written out
  // before the next frame is added.
  static constexpr size_t kCapacityBytes = 8192;

  FramedWriteBuffer() { bytes_.reserve(kCapacityBytes); }

  // True when the buffer must be written out before another frame is added.
  bool must_write_before_add() const noexcept { return bytes_.size() >= kCapacityBytes; }

  // Where frames are appended.
  std::vector<uint8_t>& bytes() noexcept { return bytes_; }
  // What still has to be written, oldest first.
  std::span<const uint8_t> pending() const noexcept { return bytes_; }
  bool empty() const noexcept { return bytes_.empty(); }
  // A write took the first `n` pending bytes (n <= pending().size()).
  void consume(size_t n);

 private:
  std::vector<uint8_t> bytes_;
};

// The most message bytes handed to a reliable socket's framed writer at a
// time; the socket's pending-bytes counter drops by each piece as it goes.
inline constexpr size_t kSocketPieceBytes = 4096;

// The data pieces of a message in order: each kSocketPieceBytes long but
// the last; none for an empty message.
std::vector<std::span<const uint8_t>> socket_message_pieces(std::span<const uint8_t> message);

}  // namespace varn::webtransport
