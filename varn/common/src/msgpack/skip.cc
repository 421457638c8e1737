#include "varn/common/src/msgpack/skip.h"

namespace varn::msgpack {
namespace {

uint64_t read_be(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Shape of a marker: fixed bytes after the marker, width of a length field
// (0 for none), bytes between the length and the payload (the ext type),
// and what the length counts.
struct MarkerShape {
  uint8_t fixed = 0;
  uint8_t length_width = 0;
  uint8_t after_length = 0;
  enum Counts : uint8_t { kPayloadBytes, kElements, kEntries } counts = kPayloadBytes;
  bool reserved = false;
};

MarkerShape shape_of(uint8_t m) {
  // Only 0xc0..0xdf reach here; the fix forms are decoded by the caller.
  switch (m) {
    case 0xC0:
    case 0xC2:
    case 0xC3:
      return {};
    case 0xC1:
      return {.reserved = true};
    case 0xC4:
    case 0xD9:
      return {.length_width = 1};
    case 0xC5:
    case 0xDA:
      return {.length_width = 2};
    case 0xC6:
    case 0xDB:
      return {.length_width = 4};
    case 0xC7:
      return {.length_width = 1, .after_length = 1};
    case 0xC8:
      return {.length_width = 2, .after_length = 1};
    case 0xC9:
      return {.length_width = 4, .after_length = 1};
    case 0xCC:
    case 0xD0:
      return {.fixed = 1};
    case 0xCD:
    case 0xD1:
      return {.fixed = 2};
    case 0xCA:
    case 0xCE:
    case 0xD2:
      return {.fixed = 4};
    case 0xCB:
    case 0xCF:
    case 0xD3:
      return {.fixed = 8};
    case 0xD4:
      return {.fixed = 2};
    case 0xD5:
      return {.fixed = 3};
    case 0xD6:
      return {.fixed = 5};
    case 0xD7:
      return {.fixed = 9};
    case 0xD8:
      return {.fixed = 17};
    case 0xDC:
      return {.length_width = 2, .counts = MarkerShape::kElements};
    case 0xDD:
      return {.length_width = 4, .counts = MarkerShape::kElements};
    case 0xDE:
      return {.length_width = 2, .counts = MarkerShape::kEntries};
    case 0xDF:
      return {.length_width = 4, .counts = MarkerShape::kEntries};
  }
  return {.reserved = true};
}

}  // namespace

SkipStatus MsgpackSkipper::advance(std::span<const uint8_t> bytes) {
  const size_t size = bytes.size();
  // pos_ and pending_ only move past whole elements, so stopping anywhere
  // leaves a state that resumes correctly.
  while (pending_ > 0) {
    if (pos_ >= size) return SkipStatus::kEndOfInput;
    const uint8_t m = bytes[pos_];
    size_t p = pos_ + 1;
    uint64_t adds = 0;
    if (m <= 0x7F || m >= 0xE0) {
      // fixints: the marker is the value
    } else if ((m & 0xF0) == 0x80) {
      adds = 2 * uint64_t{m & 0x0Fu};
    } else if ((m & 0xF0) == 0x90) {
      adds = m & 0x0Fu;
    } else if ((m & 0xE0) == 0xA0) {
      const size_t len = m & 0x1Fu;
      if (len > size - p) return SkipStatus::kEndOfInput;
      p += len;
    } else {
      const MarkerShape s = shape_of(m);
      if (s.reserved) return SkipStatus::kMalformed;
      if (s.fixed > size - p) return SkipStatus::kEndOfInput;
      p += s.fixed;
      if (s.length_width > 0) {
        if (s.length_width > size - p) return SkipStatus::kEndOfInput;
        const uint64_t n = read_be(bytes.data() + p, s.length_width);
        p += s.length_width;
        switch (s.counts) {
          case MarkerShape::kElements:
            adds = n;
            break;
          case MarkerShape::kEntries:
            adds = 2 * n;
            break;
          case MarkerShape::kPayloadBytes:
            if (s.after_length > size - p || n > size - p - s.after_length) {
              return SkipStatus::kEndOfInput;
            }
            p += s.after_length + n;
            break;
        }
      }
    }
    pos_ = p;
    pending_ = pending_ - 1 + adds;
  }
  return SkipStatus::kDone;
}

SkipStatus skip_msgpack_value(std::span<const uint8_t> bytes, size_t& pos) {
  if (pos > bytes.size()) return SkipStatus::kEndOfInput;
  MsgpackSkipper skipper(pos);
  const SkipStatus status = skipper.advance(bytes);
  if (status == SkipStatus::kDone) pos = skipper.position();
  return status;
}

Result<std::optional<size_t>, CodecError> MsgpackFrameDecoder::decode(
    std::span<const uint8_t> buffered) {
  if (buffered.empty()) return std::optional<size_t>{};
  switch (skipper_.advance(buffered)) {
    case SkipStatus::kDone: {
      const size_t length = skipper_.position();
      skipper_.reset();
      return std::optional<size_t>{length};
    }
    case SkipStatus::kEndOfInput:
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
