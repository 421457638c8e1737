/*
 * Typed MessagePack reads over a byte cursor: each read checks the marker kind first, then lets
 * the underlying cursor decode the head and maps its failures onto ValueReadFailure. Integer reads
 * funnel through read_integer, which normalizes signed and unsigned encodings before the range
 * checks of read_unsigned and read_signed; read_bin alone reports a DatagramReadError.
 */
#include "varn/common/src/datagram/value_cursor.h"

#include <cassert>

namespace varn {
namespace {

// Only a failure at the marker stays kMarker; every other cursor failure becomes kData.
ValueReadFailure failure_of(msgpack::MsgpackReadFailure failure) {
  return failure == msgpack::MsgpackReadFailure::kMarker ? ValueReadFailure::kMarker
                                                         : ValueReadFailure::kData;
}

}  // namespace

Result<msgpack::MsgpackHead, ValueReadFailure> ValueCursor::read_head(msgpack::MarkerKind kind,
                                                                      msgpack::MarkerKind other) {
  if (in_.at_end()) return Fail(ValueReadFailure::kMarker);
  // The marker decides the type before the bytes after it are looked for.
  const msgpack::MarkerKind found = msgpack::marker_info(in_.bytes()[in_.position()]).kind;
  if (found != kind && found != other) return Fail(ValueReadFailure::kTypeMismatch);
  auto head = in_.read_head();
  if (!head) return Fail(failure_of(head.error()));
  return *head;
}

void ValueCursor::advance(size_t count) {
  [[maybe_unused]] auto passed = in_.take(count);
  assert(passed);
}

Result<MsgInteger, ValueReadFailure> ValueCursor::read_integer() {
  auto head = read_head(msgpack::MarkerKind::kUint, msgpack::MarkerKind::kInt);
  if (!head) return Fail(head.error());
  if (head->kind == msgpack::MarkerKind::kUint) return MsgInteger{false, head->n, 0};
  // An int-family encoding that holds a non-negative value, such as int 8 with 5, is returned as
  // unsigned, so callers see one form per value.
  const int64_t value = head->signed_n();
  if (value >= 0) return MsgInteger{false, static_cast<uint64_t>(value), 0};
  return MsgInteger{true, 0, value};
}

Result<uint64_t, ValueReadFailure> ValueCursor::read_unsigned(uint64_t max) {
  auto integer = read_integer();
  if (!integer) return Fail(integer.error());
  // Example: with max 255, both 256 and -1 fail with kOutOfRange.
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
  // Non-negative values are compared as uint64_t, so a value such as 2^63 is rejected before the
  // cast back to int64_t could overflow.
  if (integer->unsigned_value > static_cast<uint64_t>(max)) {
    return Fail(ValueReadFailure::kOutOfRange);
  }
  return static_cast<int64_t>(integer->unsigned_value);
}

Result<uint32_t, ValueReadFailure> ValueCursor::read_array_header() {
  auto head = read_head(msgpack::MarkerKind::kArray);
  if (!head) return Fail(head.error());
  return static_cast<uint32_t>(head->n);
}

Result<uint32_t, ValueReadFailure> ValueCursor::read_map_header() {
  auto head = read_head(msgpack::MarkerKind::kMap);
  if (!head) return Fail(head.error());
  return static_cast<uint32_t>(head->n);
}

Result<uint8_t, ValueReadFailure> ValueCursor::read_positive_fixint() {
  if (in_.at_end()) return Fail(ValueReadFailure::kMarker);
  const uint8_t marker = in_.bytes()[in_.position()];
  // Compares the raw byte instead of using read_head, so only the single-byte form is accepted;
  // uint 8 holding 5 is a type mismatch.
  if (marker > msgpack::marker::kPositiveFixintLast) return Fail(ValueReadFailure::kTypeMismatch);
  advance(1);
  return marker;
}

Result<bool, ValueReadFailure> ValueCursor::read_bool() {
  auto head = read_head(msgpack::MarkerKind::kBool);
  if (!head) return Fail(head.error());
  return head->n != 0;
}

Result<std::span<const uint8_t>, DatagramReadError> ValueCursor::read_bin() {
  auto head = read_head(msgpack::MarkerKind::kBin);
  if (!head) return Fail(DatagramReadError::value_read(head.error()));
  // take fails when fewer than n bytes remain; the payload is returned as a view into the input.
  auto payload = in_.take(head->n);
  if (!payload) return Fail(DatagramReadError::truncated());
  return *payload;
}

}  // namespace varn
