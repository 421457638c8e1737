// A read position in MessagePack bytes: the one place where a value's head
// (its marker and the bytes holding its value or length) is decoded and
// checked against the end of the input. Every walker of MessagePack bytes
// reads through it: the frame cutter, the scan, the tree reader, the typed
// readers, the datagram readers, the room's field reader and the
// converter to Python objects. What each does with a head (build a node,
// count a level, make an object) stays its own.
//
// A decoder of the ngtcp2 shape: a span in, the length checked before each
// read, nothing read past the end. After a failed read the position is
// unspecified; callers drop the input.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "varn/base/src/result.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/msgpack/marker.h"

namespace varn::msgpack {

// A value's head: what its marker and the bytes after it say.
struct MsgpackHead {
  MarkerKind kind = MarkerKind::kNil;
  uint8_t width = 0;  // bytes after the marker holding `n` (0: the marker holds it)
  // The value (integers as their raw field, floats as their bits, booleans
  // 0 or 1) or the length (str, bin and ext payload bytes, array elements,
  // map entries).
  uint64_t n = 0;

  // What follows the head: payload bytes and nested items.
  ValueExtent extent() const { return value_extent(kind, n); }
  // A kInt value, sign-extended from its width.
  int64_t signed_n() const { return signed_value(n, width); }
  float float32() const { return std::bit_cast<float>(static_cast<uint32_t>(n)); }
  double float64() const { return std::bit_cast<double>(n); }
};

class MsgpackCursor {
 public:
  using Failure = MsgpackReadFailure;

  // `position` must not lie past the end of `bytes`.
  explicit MsgpackCursor(std::span<const uint8_t> bytes, size_t position = 0)
      : bytes_(bytes), position_(position) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return position_ == bytes_.size(); }

  // Reads the marker at the position and the big-endian bytes holding its
  // value or length; the cursor then stands at the value's payload (a str's
  // or bin's data, an ext's type byte) or at its first item. Fails with
  // kMarker when the input ends at the position, kData when it ends inside
  // those bytes. The reserved marker 0xc1 reads as kNeverUsed.
  Result<MsgpackHead, Failure> read_head() {
    MsgpackHead head;
    if (read_marker_head(head)) return head;
    if (position_ >= bytes_.size()) return Fail(Failure::kMarker);
    const MarkerInfo& info = marker_info(bytes_[position_]);
    if (info.width > bytes_.size() - position_ - 1) return Fail(Failure::kData);
    head = {info.kind, info.width, read_big_endian(bytes_.data() + position_ + 1, info.width)};
    position_ += 1 + info.width;
    return head;
  }

  // read_head's fast path, for walks over many small values: when the
  // marker at the position holds the whole head (fixints, nil, booleans,
  // the fix lengths), reads it into `head` and returns true; else reads
  // nothing and returns false, and read_head tells what is there. No Result
  // is built, and the position moves by one whatever the marker, so the
  // next read need not wait for this one's table entry.
  bool read_marker_head(MsgpackHead& head) {
    if (position_ >= bytes_.size()) return false;
    const MarkerInfo& info = marker_info(bytes_[position_]);
    if (info.width != 0) return false;
    head = {info.kind, 0, info.inline_value};
    ++position_;
    return true;
  }

  // The next `n` bytes, passed over. Fails with kData when fewer remain.
  Result<std::span<const uint8_t>, Failure> take(uint64_t n) {
    if (n > remaining()) return Fail(Failure::kData);
    auto out = bytes_.subspan(position_, static_cast<size_t>(n));
    position_ += static_cast<size_t>(n);
    return out;
  }

  // Passes one whole value, however deep, iteratively and in constant
  // memory. Fails with kMarker or kData where the input ends inside it, and
  // with kTypeMismatch at the reserved marker 0xc1, which no value has.
  Result<void, Failure> skip_value();

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace varn::msgpack
