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

Result<uint32_t, ValueReadFailure> ValueCursor::read_count(uint8_t marker,
                                                           msgpack::MarkerKind kind) {
  const msgpack::MarkerInfo& info = msgpack::marker_info(marker);
  if (info.kind != kind) return Fail(ValueReadFailure::kTypeMismatch);
  if (info.width == 0) return info.inline_value;
  auto count = read_be(info.width);
  if (!count) return Fail(count.error());
  return static_cast<uint32_t>(*count);
}

void ValueCursor::advance(size_t count) {
  assert(count <= bytes_.size() - position_);
  position_ += count;
}

Result<MsgInteger, ValueReadFailure> ValueCursor::read_integer() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  const msgpack::MarkerInfo& info = msgpack::marker_info(*marker);
  if (info.kind != msgpack::MarkerKind::kUint && info.kind != msgpack::MarkerKind::kInt) {
    return Fail(ValueReadFailure::kTypeMismatch);
  }
  uint64_t raw = info.inline_value;
  if (info.width > 0) {
    auto field = read_be(info.width);
    if (!field) return Fail(field.error());
    raw = *field;
  }
  if (info.kind == msgpack::MarkerKind::kUint) return MsgInteger{false, raw, 0};
  const int64_t value = msgpack::signed_value(raw, info.width);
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
  return read_count(*marker, msgpack::MarkerKind::kArray);
}

Result<uint32_t, ValueReadFailure> ValueCursor::read_map_header() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  return read_count(*marker, msgpack::MarkerKind::kMap);
}

Result<uint8_t, ValueReadFailure> ValueCursor::read_positive_fixint() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  if (*marker > msgpack::marker::kPositiveFixintLast) return Fail(ValueReadFailure::kTypeMismatch);
  return *marker;
}

Result<bool, ValueReadFailure> ValueCursor::read_bool() {
  auto marker = read_marker();
  if (!marker) return Fail(marker.error());
  const msgpack::MarkerInfo& info = msgpack::marker_info(*marker);
  if (info.kind != msgpack::MarkerKind::kBool) return Fail(ValueReadFailure::kTypeMismatch);
  return info.inline_value != 0;
}

Result<std::span<const uint8_t>, DatagramReadError> ValueCursor::read_bin() {
  auto marker = read_marker();
  if (!marker) return Fail(DatagramReadError::value_read(marker.error()));
  const msgpack::MarkerInfo& info = msgpack::marker_info(*marker);
  if (info.kind != msgpack::MarkerKind::kBin) {
    return Fail(DatagramReadError::value_read(ValueReadFailure::kTypeMismatch));
  }
  auto length = read_be(info.width);
  if (!length) return Fail(DatagramReadError::value_read(length.error()));
  if (*length > bytes_.size() - position_) return Fail(DatagramReadError::truncated());
  const auto payload = bytes_.subspan(position_, *length);
  position_ += *length;
  return payload;
}

}  // namespace varn
