// A read cursor over the MessagePack scalars and container headers of
// media datagrams and socket streams, on the MessagePack cursor.
//
// Every read checks the remaining length before it touches a byte and never
// looks past the end of the span. A failed read reports how it failed in the
// vocabulary of DatagramReadError: the input ended at the marker, the input
// ended inside the value's fixed part, or the marker does not fit the type
// asked for. On failure the cursor position is unspecified; callers drop the
// whole input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "varn/base/src/result.h"
#include "varn/common/src/datagram/datagram_error.h"
#include "varn/common/src/msgpack/cursor.h"

namespace varn {

// A MessagePack integer of any form: non-negative values are `unsigned_value`,
// negative ones `signed_value`.
struct MsgInteger {
  bool negative = false;
  uint64_t unsigned_value = 0;  // valid when !negative
  int64_t signed_value = 0;     // valid when negative
};

class ValueCursor {
 public:
  explicit ValueCursor(std::span<const uint8_t> bytes) : in_(bytes) {}

  size_t position() const { return in_.position(); }
  std::span<const uint8_t> rest() const { return in_.bytes().subspan(in_.position()); }
  bool at_end() const { return in_.at_end(); }

  // Reads an integer of any form (fixints, uint 8-64, int 8-64).
  Result<MsgInteger, ValueReadFailure> read_integer();

  // Reads an integer in [0, max]; negative or larger values are kOutOfRange.
  Result<uint64_t, ValueReadFailure> read_unsigned(uint64_t max);

  // Reads an integer in [min, max]; values outside are kOutOfRange.
  Result<int64_t, ValueReadFailure> read_signed(int64_t min, int64_t max);

  // Reads a fixarray, array 16 or array 32 header and returns its count.
  Result<uint32_t, ValueReadFailure> read_array_header();

  // Reads a fixmap, map 16 or map 32 header and returns its entry count.
  Result<uint32_t, ValueReadFailure> read_map_header();

  // Reads a positive fixint byte (0x00-0x7F).
  Result<uint8_t, ValueReadFailure> read_positive_fixint();

  // Reads 0xC2 or 0xC3.
  Result<bool, ValueReadFailure> read_bool();

  // Reads a bin 8, bin 16 or bin 32 value and returns a view of its bytes.
  // A failed header read is a value read; a payload longer than the rest of
  // the input is the I/O error "failed to fill whole buffer".
  Result<std::span<const uint8_t>, DatagramReadError> read_bin();

  // Moves the position forward by `count` bytes, which must remain.
  void advance(size_t count);

 private:
  // Reads the head of a value of kind `kind` (or `other`): kMarker at the
  // end of the input, kTypeMismatch for a marker of another kind (before
  // the bytes after it are looked for), kData when those run past the end.
  Result<msgpack::MsgpackHead, ValueReadFailure> read_head(msgpack::MarkerKind kind,
                                                           msgpack::MarkerKind other);
  Result<msgpack::MsgpackHead, ValueReadFailure> read_head(msgpack::MarkerKind kind) {
    return read_head(kind, kind);
  }

  msgpack::MsgpackCursor in_;
};

}  // namespace varn
