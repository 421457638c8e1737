/*
 * Converts float coordinates to 4-fractional-bit fixed point by reading the float's bits directly,
 * then measures squared distances and folds them into a 64-bit channel mask. coordinate_from_float
 * does the rounding and position_from_floats applies it per axis. channel_proximity_mask calls
 * squared_distance once per sender entry, against the own entry of the same channel.
 */
#include "varn/common/src/position.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace varn {

std::string_view to_string(const InvalidChannelError&) {
  return "invalid channel";
}

Result<uint8_t, InvalidChannelError> checked_channel(uint64_t channel) {
  // The comparison runs on the full 64-bit value before narrowing, so 256 is refused rather than
  // becoming 0.
  if (channel >= kNumChannels) return Fail(InvalidChannelError{});
  return static_cast<uint8_t>(channel);
}

std::string_view to_string(CoordinateError error) {
  switch (error) {
    case CoordinateError::kNaN:
      return "NaN";
    case CoordinateError::kInfinite:
      return "infinite";
    case CoordinateError::kOutOfRange:
      return "coordinate out of range";
  }
  return "unknown coordinate error";
}

Result<Coordinate, CoordinateError> coordinate_from_float(float value) {
  // IEEE 754 binary32: value = m x 2^(e - 150) with the 24-bit significand m
  // (hidden bit included), so value x 16 = m x 2^(e - 146).
  constexpr uint32_t kExponentAllOnes = 255;
  constexpr uint32_t kBelowHalfStep = 122;   // magnitudes below 2^-5 round to 0
  constexpr uint32_t kUnitShift = 146;       // value x 16 = m << (e - 146)
  constexpr uint32_t kOutOfRangeFrom = 154;  // 2^27 units, raw 2^31
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  const uint32_t exponent = (bits >> 23) & 0xFF;
  const uint32_t fraction = bits & 0x7FFFFF;

  if (exponent == kExponentAllOnes) {
    return Fail(fraction != 0 ? CoordinateError::kNaN : CoordinateError::kInfinite);
  }
  // Exponent 0 covers zero and subnormals. Below exponent 122 the scaled magnitude m x 2^(e-146)
  // is under 0.5, so it rounds to 0. At 122 it lies in [0.5, 1), and the exact tie 0.5 still
  // rounds to the even 0.
  if (exponent == 0 || exponent < kBelowHalfStep) return Coordinate{0};
  if (exponent >= kOutOfRangeFrom) {
    // -2^27 units is the one value there that still has a raw form.
    if (negative && exponent == kOutOfRangeFrom && fraction == 0) {
      return Coordinate{std::numeric_limits<int32_t>::min()};
    }
    return Fail(CoordinateError::kOutOfRange);
  }

  const uint32_t significand = fraction | 0x800000;
  uint32_t magnitude;
  // Exponents 122..145 drop `shift` low bits. Example 0.09375 (e 123, m 0xC00000): shift 23 gives
  // magnitude 1, and dropped equals half, so the odd 1 rounds up to 2.
  if (exponent <= kUnitShift - 1) {
    const uint32_t shift = kUnitShift - exponent;  // 1..24
    const uint32_t dropped = significand & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    magnitude = significand >> shift;
    if (dropped > half || (dropped == half && (magnitude & 1) != 0)) ++magnitude;
  } else {
    // Exponents 146..153 are exact: a shift of at most 7 on a 24-bit significand stays below 2^31,
    // so the int32 cast cannot wrap.
    magnitude = significand << (exponent - kUnitShift);  // below 2^31
  }
  const int32_t raw = static_cast<int32_t>(magnitude);
  return Coordinate{negative ? -raw : raw};
}

Result<Position, CoordinateError> position_from_floats(uint8_t channel, float x, float y, float z) {
  Position position{{}, {}, {}, channel};
  for (auto [value, out] : {std::pair{x, &position.x}, {y, &position.y}, {z, &position.z}}) {
    auto coordinate = coordinate_from_float(value);
    // Axes are converted x, y, z in turn, so with x infinite and y NaN the caller sees kInfinite.
    if (!coordinate) return Fail(coordinate.error());
    *out = *coordinate;
  }
  return position;
}

namespace {

// Two int32 values can differ by up to 2^32 - 1, whose square overflows int64. Clamping keeps d*d
// within 2^62, and any clamped difference already squares far past the saturation limit, so the
// result is unchanged.
int64_t saturating_difference(int32_t a, int32_t b) {
  const int64_t d = int64_t{a} - int64_t{b};
  return std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max());
}

}  // namespace

uint32_t squared_distance(const Position& a, const Position& b) {
  constexpr uint32_t kMaxDistance = 0x7FFFFFFF;
  constexpr uint64_t kSaturated = std::numeric_limits<int64_t>::max();
  uint64_t sum = 0;
  for (auto [p, q] : {std::pair{a.x, b.x}, {a.y, b.y}, {a.z, b.z}}) {
    const int64_t d = saturating_difference(p.bits, q.bits);
    const uint64_t square = static_cast<uint64_t>(d * d);  // at most 2^62
    sum = std::min(sum + square, kSaturated);              // no wrap: both <= 2^63
  }
  // Example: 11585 raw on one axis gives 134212225 >> 4 = 8388264, while 0x3FFFF gives 4294934528
  // and is capped at 0x7FFFFFFF.
  return static_cast<uint32_t>(std::min<uint64_t>(sum >> 4, kMaxDistance));
}

uint64_t channel_proximity_mask(std::span<const Position> sender,
                                std::span<const Position> own_sorted) {
  // 1.5 squared units with 4 fractional bits, truncated: 1.5 x 16 = 24.
  constexpr uint32_t kAudibleSquaredDistance = 24;
  uint64_t mask = 0;
  for (const Position& entry : sender) {
    // upper_bound finds the first own entry with a higher channel. The entry just before it, when
    // it has the same channel, is the last own entry for that channel.
    auto after = std::upper_bound(
        own_sorted.begin(), own_sorted.end(), entry.channel,
        [](uint8_t channel, const Position& own) { return channel < own.channel; });
    Position own = default_position(entry.channel);
    if (after != own_sorted.begin() && std::prev(after)->channel == entry.channel) {
      own = *std::prev(after);
    }
    // Example: sender (19, 0, 0) raw against its origin gives 361 >> 4 = 22, which is audible;
    // (20, 0, 0) gives 25, which is not.
    if (squared_distance(own, entry) <= kAudibleSquaredDistance) {
      mask |= uint64_t{1} << (entry.channel & 63);
    }
  }
  return mask;
}

}  // namespace varn
