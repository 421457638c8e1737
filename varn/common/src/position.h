// Fixed-point positions of peers in a room, their squared distances and the
// proximity mask that decides on which channels a sender is audible.
//
// Every peer places itself per voice channel at (x, y, z). Coordinates are
// signed 32-bit numbers with 4 fractional bits (raw r means r / 16 units), so
// both ends compute distances in integers and agree bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "varn/base/src/result.h"

namespace varn {

// Number of voice channels; a channel index is 0..kNumChannels-1.
inline constexpr uint32_t kNumChannels = 64;

// A channel index of 64 or more.
struct InvalidChannelError {
  friend bool operator==(const InvalidChannelError&, const InvalidChannelError&) = default;
};
std::string_view to_string(const InvalidChannelError&);  // "invalid channel"

// Returns `channel` as a channel index, or InvalidChannelError when it is 64
// or more.
Result<uint8_t, InvalidChannelError> checked_channel(uint64_t channel);

// Fixed-point coordinate: `bits` / 16 units.
struct Coordinate {
  int32_t bits = 0;
  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

struct Position {
  Coordinate x;
  Coordinate y;
  Coordinate z;
  uint8_t channel = 0;  // 0..63
  friend bool operator==(const Position&, const Position&) = default;
};

// Why a float cannot become a coordinate.
enum class CoordinateError : uint8_t {
  kNaN,         // "NaN"
  kInfinite,    // "infinite"
  kOutOfRange,  // "coordinate out of range": magnitude of 2^27 units or more
};
std::string_view to_string(CoordinateError error);

// Coordinates lie within +-kCoordinateLimit units: 2^27 units is 2^31 raw.
inline constexpr int64_t kCoordinateLimit = int64_t{1} << 27;

// Converts `value` units to a coordinate: value x 16 rounded to the nearest
// integer, ties to even, computed exactly from the float's bits. Magnitudes
// below 2^-5 give 0. Errors: kNaN, kInfinite, and kOutOfRange for magnitudes
// of 2^27 units or more, which have no 32-bit raw value.
Result<Coordinate, CoordinateError> coordinate_from_float(float value);

// Builds the position of `channel` (already checked to be below 64) from
// float coordinates, converting x, then y, then z; the first failing
// coordinate's error is returned.
Result<Position, CoordinateError> position_from_floats(uint8_t channel, float x, float y, float z);

// The origin of `channel`.
constexpr Position default_position(uint8_t channel) {
  return Position{{}, {}, {}, channel};
}

// Squared distance of a and b with 4 fractional bits (sum of squared raw
// differences / 16, truncated), saturating at 0x7FFFFFFF. Channels are not
// compared.
uint32_t squared_distance(const Position& a, const Position& b);

// The set of the sender's channels on which it is audible: for each sender
// entry, bit (channel & 63) is set when the entry lies within a squared
// distance of 1.5 units (raw 24) of the own position of the same channel, or
// of that channel's origin when `own_sorted` has none. `own_sorted` must be
// sorted by channel.
uint64_t channel_proximity_mask(std::span<const Position> sender,
                                std::span<const Position> own_sorted);

}  // namespace varn
