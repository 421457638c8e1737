// QUIC variable-length integers (RFC 9000, section 16): 1, 2, 4 or 8 bytes,
// the two high bits of the first byte giving the length, big-endian, values
// below 2^62. Every type, length, stream type and session id of the HTTP/3
// and WebTransport layer uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"

namespace varn::h3 {

// Largest encodable value, 2^62 - 1 (RFC 9000, section 16).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Why an encoder could not write its output.
enum class EncodeError : uint8_t {
  kVarintTooLarge,  // a value of 2^62 or more
  kNoBuf,           // the caller's buffer is too small
};
// "value too large for varint encoding" or "output buffer too small".
std::string_view to_string(EncodeError error);

// A decoded value and the number of input bytes it took.
template <class T>
struct Decoded {
  T value;
  size_t consumed;
};

// The input ended inside the encoding; `needed` is the least total number of
// input bytes that decoding requires.
struct Incomplete {
  size_t needed;
  friend bool operator==(const Incomplete&, const Incomplete&) = default;
};

// Length of the shortest encoding of `value`: 1, 2, 4 or 8, or 0 when value
// exceeds kMaxVarint.
constexpr size_t varint_size(uint64_t value) noexcept {
  if (value < (uint64_t{1} << 6)) return 1;
  if (value < (uint64_t{1} << 14)) return 2;
  if (value < (uint64_t{1} << 30)) return 4;
  if (value <= kMaxVarint) return 8;
  return 0;
}

// Length announced by the first byte of an encoding.
constexpr size_t varint_size_from_first_byte(uint8_t first) noexcept {
  return size_t{1} << (first >> 6);
}

// Decodes one varint from the front of `in`. Errors: Incomplete when `in` is
// shorter than the encoding (needed = its full length, or 1 when empty).
Result<Decoded<uint64_t>, Incomplete> decode_varint(std::span<const uint8_t> in);

// Writes the shortest encoding of `value` to the front of `out` and returns
// the bytes written. Errors: kVarintTooLarge, kNoBuf (nothing is written).
Result<size_t, EncodeError> encode_varint(uint64_t value, std::span<uint8_t> out);

// Appends the shortest encoding of `value`. Errors: kVarintTooLarge (nothing
// is appended).
Result<void, EncodeError> append_varint(uint64_t value, std::vector<uint8_t>& out);

// Reads one varint through a ChainCursor or LimitedCursor. Returns nullopt
// when too few bytes remain; the first byte may then already have been
// passed, so the caller abandons the cursor.
template <class Cursor>
std::optional<uint64_t> read_varint(Cursor& cursor) {
  if (cursor.remaining() == 0) return std::nullopt;
  uint8_t first = cursor.get_u8();
  size_t size = varint_size_from_first_byte(first);
  if (cursor.remaining() < size - 1) return std::nullopt;
  uint64_t value = first & 0x3f;
  for (size_t i = 1; i < size; ++i) value = (value << 8) | cursor.get_u8();
  return value;
}

}  // namespace varn::h3
