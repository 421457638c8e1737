/*
 * Implements FrameReader::read. It peeks at the next frame's header, refuses any payload above the
 * limit before decoding, and decodes from a cursor. The chain is advanced only by what a decode or
 * a non-Incomplete error used. A short buffer asks for more data while the stream is open, and
 * once it has finished, it becomes an Incomplete error.
 */
#include "varn/common/src/h3/frame_reader.h"

#include <algorithm>

#include "varn/base/src/log.h"

namespace varn::h3 {
namespace {

// The smallest frame is two bytes: a type and a zero length.
constexpr size_t kMinFrameBytes = 2;

}  // namespace

FrameReadResult FrameReader::read() {
  // A finished stream with no buffered bytes ended cleanly between frames.
  if (chain_.empty() && finished_) return EndOfStream{};

  size_t needed = kMinFrameBytes;
  auto header = peek_frame_header(chain_);
  if (header) {
    // The WebTransport frame's `length` is a session id, not a payload size, so the limit does not
    // apply to it.
    if (header->type != kFrameWebTransportBidiStream && header->length > max_payload_bytes_) {
      return FrameTooLarge{header->type, header->length};
    }
    auto cursor = chain_.cursor();
    auto frame = decode_h3_frame(cursor);
    if (frame) {
      // Only now are the frame's bytes dropped from the chain; on NeedMoreData the chain stays as
      // it was.
      chain_.advance(cursor.consumed());
      return std::move(*frame);
    }
    const auto* incomplete = std::get_if<Incomplete>(&frame.error());
    if (!incomplete) {
      // Drops the bytes of a frame that failed to decode, including an unknown frame, so the next
      // read starts at the following frame.
      chain_.advance(cursor.consumed());
      return std::move(frame).error();
    }
    needed = incomplete->needed;
  } else {
    // Asks for at least two bytes: an empty chain reports needed 1 from the header, which is
    // raised to 2.
    needed = std::max(needed, header.error().needed);
  }
  if (!finished_) return NeedMoreData{needed};
  // A single rate limit shared by every FrameReader, so many truncated streams cannot flood the
  // log.
  static log::RateLimit limit;
  if (auto line = limit.admit()) {
    log::warn("h3.frame_read",
              {{"error", "unexpected end of stream, while reading h3 frame"},
               {"buffered", chain_.remaining()},
               {"needed", needed}},
              *line);
  }
  return FrameError{Incomplete{needed}};
}

}  // namespace varn::h3
