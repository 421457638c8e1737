// Skipping MessagePack values without decoding them, and cutting a byte
// stream into one value per frame.
//
// Both are iterative (a value nested millions of levels deep costs no stack)
// and check every length and payload against the end of the input, so a
// value reported complete lies wholly inside the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"

namespace varn::msgpack {

enum class SkipStatus : uint8_t {
  kDone,        // one complete value was passed
  kEndOfInput,  // the input ends inside the value
  kMalformed,   // the reserved marker 0xc1
};

// Advances `pos` past exactly one complete value of `bytes` starting at
// `pos`. On kDone `pos` is the first byte after the value; on any other
// status `pos` is unspecified. No nesting limit.
SkipStatus skip_msgpack_value(std::span<const uint8_t> bytes, size_t& pos);

// A skip that can stop where the input ends and resume when more has
// arrived, without rescanning what it has already passed. Each call must be
// given the same bytes as before, possibly extended at the end.
class MsgpackSkipper {
 public:
  explicit MsgpackSkipper(size_t start = 0) : pos_(start) {}

  // Scans on from where the last call stopped. kDone: position() is the end
  // of the value. kEndOfInput: call again with more bytes. kMalformed: the
  // value can never complete.
  SkipStatus advance(std::span<const uint8_t> bytes);

  // End of the complete prefix scanned so far (end of the value on kDone).
  size_t position() const { return pos_; }
  // After kEndOfInput: the least length the input must reach for the value
  // to complete, from the headers read so far (every value still to come
  // counted as one byte). Saturates at SIZE_MAX.
  size_t min_end() const { return min_end_; }
  // Starts over at `start` for the next value.
  void reset(size_t start = 0) { *this = MsgpackSkipper(start); }

 private:
  size_t pos_;
  // Values still to pass; containers add their element counts. At most
  // 2 * (2^32 - 1) per marker, so 64 bits never overflow.
  uint64_t pending_ = 1;
  size_t min_end_ = 0;
};

// Cuts the bytes of a stream into frames of exactly one MessagePack value
// each. The decoder remembers how far it has scanned, so feeding a large
// value in many small reads costs linear time.
//
//   buffer.insert(buffer.end(), read_bytes...);
//   while (true) {
//     auto frame = decoder.decode(buffer);
//     if (!frame) return Fail(frame.error());       // framing error
//     if (!*frame) break;                             // need more bytes
//     handle(first **frame bytes of buffer); erase them from buffer;
//   }
class MsgpackFrameDecoder {
 public:
  // Frames longer than `max_frame_bytes` fail as soon as the bytes scanned
  // or the lengths their headers announce show it, before the rest of the
  // frame is waited for.
  explicit MsgpackFrameDecoder(size_t max_frame_bytes = SIZE_MAX)
      : max_frame_bytes_(max_frame_bytes) {}

  // Looks for one complete value at the front of `buffered`, which must hold
  // the bytes given to the previous call (if it returned need-more) plus any
  // that arrived since. Returns the frame's length (the caller removes that
  // many bytes from the front before the next call), none when more bytes
  // are needed, or CodecError kFraming when the bytes can never form a value
  // ("failed to read MessagePack data") or the frame is longer than the
  // limit (CodecError::frame_too_large); the stream is dead after either.
  Result<std::optional<size_t>, CodecError> decode(std::span<const uint8_t> buffered);

  // The same at the end of the stream: none when `buffered` is empty (a clean
  // end), a frame length when a complete value remains, otherwise CodecError
  // kIo "bytes remaining on stream" (or the framing error).
  Result<std::optional<size_t>, CodecError> decode_eof(std::span<const uint8_t> buffered);

  // Bytes at the front of the buffer already scanned for the pending value
  // (0 right after a frame): the next call resumes there.
  size_t scanned() const { return skipper_.position(); }
  // Forgets the pending scan, for a buffer that does not start with the
  // bytes given before.
  void reset() { skipper_.reset(); }

 private:
  size_t max_frame_bytes_;
  MsgpackSkipper skipper_;
};

// Convenience over a byte vector: splits the first complete value off
// `buffer` and returns it, returns none (buffer untouched) when more bytes
// are needed, or the framing error.
Result<std::optional<std::vector<uint8_t>>, CodecError> decode_msgpack_frame(
    std::vector<uint8_t>& buffer);

}  // namespace varn::msgpack
