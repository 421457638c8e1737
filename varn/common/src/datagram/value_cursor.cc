#include "varn/common/src/datagram/value_cursor.h"

#include <cassert>

namespace varn {

Result<uint8_t, ValueReadFailure> ValueCursor::read_marker() {
  if (at_end()) return Fail(ValueReadFailure::kMarker);
  return bytes_[position_++];
}

Result<uint64_t, ValueReadFailure> ValueCursor::read_be(size_t size) {
  if (bytes_.size() - position_ < size) return Fail(ValueReadFailure::kData);
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | bytes_[position_ + i];
  position_ += size;
  return value;
}

void ValueCursor::advance(size_t count) {
  assert(count <= bytes_.size() - position_);
  position_ += count;
}

Result<MsgInteger, ValueReadFailure> ValueCursor::read_integer() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  const uint8_t m = *marker;
  if (m <= 0x7F) return MsgInteger{false, m, 0};
  if (m >= 0xE0) return MsgInteger{true, 0, static_cast<int8_t>(m)};
  size_t size;
  bool is_signed;
  switch (m) {
    case 0xCC:
      size = 1, is_signed = false;
      break;
    case 0xCD:
      size = 2, is_signed = false;
      break;
    case 0xCE:
      size = 4, is_signed = false;
      break;
    case 0xCF:
      size = 8, is_signed = false;
      break;
    case 0xD0:
      size = 1, is_signed = true;
      break;
    case 0xD1:
      size = 2, is_signed = true;
      break;
    case 0xD2:
      size = 4, is_signed = true;
      break;
    case 0xD3:
      size = 8, is_signed = true;
      break;
    default:
      return Fail(ValueReadFailure::kTypeMismatch);
  }
  auto raw = read_be(size);
  if (!raw) return Fail(raw.error());
  if (!is_signed) return MsgInteger{false, *raw, 0};
  // Sign-extend the big-endian two's-complement value of `size` bytes.
  const unsigned unused_bits = 64 - 8 * static_cast<unsigned>(size);
  const int64_t value = static_cast<int64_t>(*raw << unused_bits) >> unused_bits;
  if (value >= 0) return MsgInteger{false, static_cast<uint64_t>(value), 0};
  return MsgInteger{true, 0, value};
}

Result<uint64_t, ValueReadFailure> ValueCursor::read_unsigned(uint64_t max) {
  auto integer = read_integer();
  if (!integer) return Fail(integer.error());
  if (integer->negative || integer->unsigned_value > max) {
    return Fail(ValueReadFailure::kOutOfRange);
  }
  return integer->unsigned_value;
}

Result<int64_t, ValueReadFailure> ValueCursor::read_signed(int64_t min, int64_t max) {
  auto integer = read_integer();
  if (!integer) return Fail(integer.error());
  if (integer->negative) {
    if (integer->signed_value < min) return Fail(ValueReadFailure::kOutOfRange);
    return integer->signed_value;
  }
  if (integer->unsigned_value > static_cast<uint64_t>(max)) {
    return Fail(ValueReadFailure::kOutOfRange);
  }
  return static_cast<int64_t>(integer->unsigned_value);
}

Result<uint32_t, ValueReadFailure> ValueCursor::read_array_header() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  if ((*marker & 0xF0) == 0x90) return static_cast<uint32_t>(*marker & 0x0F);
  if (*marker != 0xDC && *marker != 0xDD) return Fail(ValueReadFailure::kTypeMismatch);
  auto count = read_be(*marker == 0xDC ? 2 : 4);
  if (!count) return Fail(count.error());
  return static_cast<uint32_t>(*count);
}

Result<uint32_t, ValueReadFailure> ValueCursor::read_map_header() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  if ((*marker & 0xF0) == 0x80) return static_cast<uint32_t>(*marker & 0x0F);
  if (*marker != 0xDE && *marker != 0xDF) return Fail(ValueReadFailure::kTypeMismatch);
  auto count = read_be(*marker == 0xDE ? 2 : 4);
  if (!count) return Fail(count.error());
  return static_cast<uint32_t>(*count);
}

Result<uint8_t, ValueReadFailure> ValueCursor::read_positive_fixint() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  if (*marker > 0x7F) return Fail(ValueReadFailure::kTypeMismatch);
  return *marker;
}

Result<bool, ValueReadFailure> ValueCursor::read_bool() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  if (*marker != 0xC2 && *marker != 0xC3) return Fail(ValueReadFailure::kTypeMismatch);
  return *marker == 0xC3;
}

Result<std::span<const uint8_t>, DatagramReadError> ValueCursor::read_bin() {
  auto marker = read_marker();
  if (!marker) return Fail(DatagramReadError::value_read(marker.error()));
  size_t length_size;
  switch (*marker) {
    case 0xC4:
      length_size = 1;
      break;
    case 0xC5:
      length_size = 2;
      break;
    case 0xC6:
      length_size = 4;
      break;
    default:
      return Fail(DatagramReadError::value_read(ValueReadFailure::kTypeMismatch));
  }
  auto length = read_be(length_size);
  if (!length) return Fail(DatagramReadError::value_read(length.error()));
  if (*length > bytes_.size() - position_) return Fail(DatagramReadError::truncated());
  const auto payload = bytes_.subspan(position_, *length);
  position_ += *length;
  return payload;
}

}  // namespace varn
