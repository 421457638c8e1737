/*
 * Skips MessagePack values iteratively: MsgpackSkipper holds a position and a count of values
 * still to pass, reads each head, takes its payload and swaps the passed value for the elements a
 * container announces. It commits only after whole elements, so a call stopped by short input
 * resumes on a longer span. MsgpackFrameDecoder keeps one skipper across calls to find frame ends
 * and refuse oversized frames early.
 */
#include "varn/common/src/msgpack/skip.h"

#include "varn/common/src/msgpack/cursor.h"

namespace varn::msgpack {
namespace {

// Clamps instead of wrapping, e.g. a = SIZE_MAX - 2 and b = 5 give SIZE_MAX, so a huge declared
// length still reads as beyond any limit.
size_t saturating_add(size_t a, uint64_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + static_cast<size_t>(b);
}

}  // namespace

SkipStatus MsgpackSkipper::advance(std::span<const uint8_t> bytes) {
  MsgpackCursor in(bytes, pos_);
  // pos_ and pending_ only move past whole elements, so stopping anywhere
  // leaves a state that resumes correctly.
  while (pending_ > 0) {
    MsgpackHead head;
    if (!in.read_marker_head(head)) {
      auto wide = in.read_head();
      if (!wide) {
        // Each value still to come needs a byte at least; one whose marker
        // arrived needs its width bytes too.
        min_end_ = wide.error() == MsgpackReadFailure::kMarker
                       ? saturating_add(pos_, pending_)
                       : saturating_add(pos_ + 1 + marker_info(bytes[pos_]).width, pending_ - 1);
        return SkipStatus::kEndOfInput;
      }
      head = *wide;
    }
    if (head.kind == MarkerKind::kNeverUsed) return SkipStatus::kMalformed;
    const auto [payload, adds] = head.extent();
    if (!in.take(payload)) {
      // The head is read but its payload is short. Example: 0x9F then a bin 8 of 10 gives position
      // 3, plus 10 payload bytes, plus 14 values left, so 27, which is over a 16-byte limit.
      min_end_ = saturating_add(saturating_add(in.position(), payload), pending_ - 1 + adds);
      return SkipStatus::kEndOfInput;
    }
    pos_ = in.position();
    pending_ = pending_ - 1 + adds;
  }
  return SkipStatus::kDone;
}

SkipStatus skip_msgpack_value(std::span<const uint8_t> bytes, size_t& pos) {
  // A start past the end cannot hold a value, and returning here keeps the cursor from starting
  // outside the span.
  if (pos > bytes.size()) return SkipStatus::kEndOfInput;
  MsgpackSkipper skipper(pos);
  const SkipStatus status = skipper.advance(bytes);
  if (status == SkipStatus::kDone) pos = skipper.position();
  return status;
}

Result<std::optional<size_t>, CodecError> MsgpackFrameDecoder::decode(
    std::span<const uint8_t> buffered) {
  // An empty buffer just needs more bytes and leaves the skipper's state untouched.
  if (buffered.empty()) return std::optional<size_t>{};
  switch (skipper_.advance(buffered)) {
    case SkipStatus::kDone: {
      const size_t length = skipper_.position();
      skipper_.reset();
      // The reset comes first so the next call starts clean either way; a frame that arrives whole
      // never meets the early min_end check below.
      if (length > max_frame_bytes_) return Fail(CodecError::frame_too_large(max_frame_bytes_));
      return std::optional<size_t>{length};
    }
    case SkipStatus::kEndOfInput:
      if (skipper_.min_end() > max_frame_bytes_) {
        skipper_.reset();
        return Fail(CodecError::frame_too_large(max_frame_bytes_));
      }
      return std::optional<size_t>{};
    case SkipStatus::kMalformed:
      break;
  }
  skipper_.reset();
  return Fail(CodecError::framing(MsgpackReadFailure::kData));
}

Result<std::optional<size_t>, CodecError> MsgpackFrameDecoder::decode_eof(
    std::span<const uint8_t> buffered) {
  auto frame = decode(buffered);
  if (!frame) return frame;
  if (!*frame && !buffered.empty()) return Fail(CodecError::io("bytes remaining on stream"));
  return frame;
}

Result<std::optional<std::vector<uint8_t>>, CodecError> decode_msgpack_frame(
    std::vector<uint8_t>& buffer) {
  // A new decoder per call rescans from the buffer's start and applies no frame limit.
  MsgpackFrameDecoder decoder;
  auto length = decoder.decode(buffer);
  if (!length) return Fail(length.error());
  if (!*length) return std::optional<std::vector<uint8_t>>{};
  const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(**length);
  std::vector<uint8_t> frame(buffer.begin(), end);
  buffer.erase(buffer.begin(), end);
  return std::optional<std::vector<uint8_t>>{std::move(frame)};
}

}  // namespace varn::msgpack
