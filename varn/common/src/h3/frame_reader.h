// Takes HTTP/3 frames one at a time off a stream's received bytes (sans-I/O).
//
// The owner pushes each chunk the stream delivers and calls read() until it
// asks for more data. Nothing beyond the end of a frame is consumed: bytes
// that follow it (for example a WebTransport stream's data after its opening
// frame) stay in chain() for the stream's next reader.
//
// A frame whose announced payload exceeds the limit is refused as soon as its
// header is readable, before its payload is buffered, so a peer cannot make
// the reader hold an unbounded frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "varn/common/src/buffer_chain.h"
#include "varn/common/src/h3/frame.h"

namespace varn::h3 {

// The payload limit for frames on control and request streams: 1 MiB.
inline constexpr uint64_t kMaxFramePayloadBytes = uint64_t{1} << 20;

// More bytes are needed; `needed` counts from the first byte of the frame.
struct NeedMoreData {
  size_t needed;
  friend bool operator==(const NeedMoreData&, const NeedMoreData&) = default;
};
// The stream ended cleanly between frames.
struct EndOfStream {
  friend bool operator==(const EndOfStream&, const EndOfStream&) = default;
};
// A frame announced a payload above the limit (close with H3_EXCESSIVE_LOAD).
struct FrameTooLarge {
  uint64_t type;
  uint64_t length;
  friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
};

using FrameReadResult = std::variant<Frame, FrameError, NeedMoreData, EndOfStream, FrameTooLarge>;

class FrameReader {
 public:
  explicit FrameReader(uint64_t max_payload_bytes = kMaxFramePayloadBytes)
      : max_payload_bytes_(max_payload_bytes) {}

  // Appends bytes the stream delivered. Must not be called after finish().
  void push(Chunk chunk) { chain_.push(std::move(chunk)); }
  void push(std::span<const uint8_t> bytes) { chain_.push(Chunk::copy_of(bytes)); }
  // The stream ended: by its end, a reset or a read failure alike.
  void finish() { finished_ = true; }
  bool finished() const noexcept { return finished_; }

  // Takes the next frame off the chain. Returns:
  //   Frame          a decoded frame; its bytes are removed from the chain;
  //   FrameError     a decode error (its bytes are removed, so after an
  //                  UnknownFrame reading can go on); Incomplete(needed) when
  //                  the stream ended inside a frame;
  //   NeedMoreData   push more bytes and call again (chain unchanged);
  //   EndOfStream    finished with no byte of a further frame;
  //   FrameTooLarge  chain unchanged; the stream is not to be read further.
  FrameReadResult read();

  // Bytes received and not yet taken by read().
  BufferChain& chain() noexcept { return chain_; }
  const BufferChain& chain() const noexcept { return chain_; }

 private:
  BufferChain chain_;
  uint64_t max_payload_bytes_;
  bool finished_ = false;
};

}  // namespace varn::h3
