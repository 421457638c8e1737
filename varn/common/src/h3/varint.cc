/*
 * Encodes and decodes QUIC varints over spans and vectors. The decoder takes the length from the
 * first byte and accepts non-shortest forms; the encoder always writes the shortest form.
 */
#include "varn/common/src/h3/varint.h"

#include <cassert>

namespace varn::h3 {

std::string_view to_string(EncodeError error) {
  switch (error) {
    case EncodeError::kVarintTooLarge:
      return "value too large for varint encoding";
    case EncodeError::kNoBuf:
      return "output buffer too small";
  }
  return "unknown encode error";
}

Result<Decoded<uint64_t>, Incomplete> decode_varint(std::span<const uint8_t> in) {
  if (in.empty()) return Fail(Incomplete{1});
  // The top two bits select 1, 2, 4 or 8 bytes.
  size_t size = varint_size_from_first_byte(in[0]);
  if (in.size() < size) return Fail(Incomplete{size});
  // Drops the two length bits before the big-endian accumulation.
  uint64_t value = in[0] & 0x3f;
  for (size_t i = 1; i < size; ++i) value = (value << 8) | in[i];
  return Decoded<uint64_t>{value, size};
}

Result<size_t, EncodeError> encode_varint(uint64_t value, std::span<uint8_t> out) {
  size_t size = varint_size(value);
  if (size == 0) return Fail(EncodeError::kVarintTooLarge);
  if (out.size() < size) return Fail(EncodeError::kNoBuf);
  // The length code 0b00, 0b01, 0b10, 0b11 is log2(size).
  uint8_t length_bits = size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xc0;
  // Writes from the last byte back to the first, so the low byte ends up last (big-endian).
  for (size_t i = size; i-- > 0;) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  assert(value == 0);
  // varint_size chose a size whose top two value bits are zero, so OR-ing in the length code loses
  // nothing.
  out[0] |= length_bits;
  return size;
}

Result<void, EncodeError> append_varint(uint64_t value, std::vector<uint8_t>& out) {
  size_t size = varint_size(value);
  if (size == 0) return Fail(EncodeError::kVarintTooLarge);
  size_t at = out.size();
  // The vector is grown by exactly the encoded size first, so encode_varint cannot hit kNoBuf.
  out.resize(at + size);
  auto written = encode_varint(value, std::span<uint8_t>(out).subspan(at));
  assert(written && *written == size);
  (void)written;
  return {};
}

}  // namespace varn::h3
