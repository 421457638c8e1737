/*
 * Tests fixed-point conversion, squared distance and the channel mask against hand-worked raw
 * values, plus a sweep that compares the bit-level rounding with double arithmetic. Positions come
 * from raw coordinates, so each expected number can be traced by squaring and shifting.
 */
#include "varn/common/src/position.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "varn/base/src/testing/result_assert.h"

namespace varn {
namespace {

// Arguments are raw sixteenths, not units: at(16, 0, 0) is one unit along x.
Position at(int32_t x, int32_t y, int32_t z, uint8_t channel = 0) {
  return Position{{x}, {y}, {z}, channel};
}

// A step is 1/16 unit, so 0.03125 is exactly half a step and 0.03126 is just above it. Float
// spacing below 2^27 is 8, so the largest float there is 2^27 - 8, which scales to 2^31 - 128.
// -2^27 maps to INT32_MIN, the only in-range value at that exponent.
TEST(CoordinateFromFloat, RoundsToSixteenthsHalfToEven) {
  const struct {
    float value;
    int32_t raw;
  } cases[] = {
      {1.0f, 16},
      {-2.5f, -40},
      {0.03125f, 0},  // exactly half a step: rounds to the even 0
      {0.09375f, 2},  // one and a half steps: rounds to the even 2
      {-0.09375f, -2},
      {0.15625f, 2},  // two and a half steps: stays at the even 2
      {0.0625f, 1},
      {0.0624f, 1},
      {0.03126f, 1},  // just above half a step
      {0.0f, 0},
      {-0.0f, 0},
      {1e-10f, 0},
      {std::numeric_limits<float>::denorm_min(), 0},
      {std::nextafter(134217728.0f, 0.0f), 2147483520},  // 2^27 - 8 -> 2^31 - 128
      {-134217728.0f, std::numeric_limits<int32_t>::min()},
      {1000.4375f, 16007},
  };
  for (const auto& c : cases) {
    auto coordinate = coordinate_from_float(c.value);
    ASSERT_TRUE(coordinate) << c.value;
    EXPECT_EQ(coordinate->bits, c.raw) << c.value;
  }
}

TEST(CoordinateFromFloat, MatchesScaledRoundingForManyFloats) {
  // Every float below 2^27 units whose scaled value is exact in a double
  // must round like nearbyint (ties to even) of value x 16.
  for (uint32_t bits = 0x3D000000; bits < 0x4D000000; bits += 0x1357) {
    for (float value : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      auto coordinate = coordinate_from_float(value);
      ASSERT_TRUE(coordinate) << value;
      EXPECT_EQ(coordinate->bits, static_cast<int32_t>(std::nearbyint(double{value} * 16.0)))
          << value;
    }
  }
}

// Above 2^27 the float spacing is 16, so the negated next float is -(2^27 + 16), which has no raw
// value even though -2^27 does.
TEST(CoordinateFromFloat, RefusesValuesWithoutARawForm) {
  const struct {
    float value;
    CoordinateError error;
    const char* text;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), CoordinateError::kNaN, "NaN"},
      {std::numeric_limits<float>::infinity(), CoordinateError::kInfinite, "infinite"},
      {-std::numeric_limits<float>::infinity(), CoordinateError::kInfinite, "infinite"},
      {134217728.0f, CoordinateError::kOutOfRange, "coordinate out of range"},
      {-std::nextafter(134217728.0f, 1e30f), CoordinateError::kOutOfRange,
       "coordinate out of range"},
      {std::numeric_limits<float>::max(), CoordinateError::kOutOfRange, "coordinate out of range"},
  };
  for (const auto& c : cases) {
    auto coordinate = coordinate_from_float(c.value);
    ASSERT_FALSE(coordinate) << c.value;
    EXPECT_EQ(coordinate.error(), c.error);
    EXPECT_EQ(to_string(coordinate.error()), c.text);
  }
}

TEST(PositionFromFloats, ConvertsEachAxisAndReportsTheFirstFailure) {
  auto position = position_from_floats(5, 1.0f, -2.5f, 0.09375f);
  ASSERT_TRUE(position);
  EXPECT_EQ(*position, at(16, -40, 2, 5));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto late_nan = position_from_floats(0, 1.0f, 2.0f, nan);
  ASSERT_FALSE(late_nan);
  EXPECT_EQ(late_nan.error(), CoordinateError::kNaN);
  // Here x is infinite and y is NaN, and the error of x comes back, so the axes are checked in
  // order.
  auto x_first = position_from_floats(0, inf, nan, 0.0f);
  ASSERT_FALSE(x_first);
  EXPECT_EQ(x_first.error(), CoordinateError::kInfinite);
}

// 0x40000 raw squares to 2^36, whose >> 4 is 2^32. 0x3FFFF squares to 68718952449, whose >> 4
// still exceeds 0x7FFFFFFF, so both saturate.
TEST(SquaredDistance, KeepsFourFractionalBitsAndSaturates) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    Position a, b;
    uint32_t distance;
  } cases[] = {
      {at(0, 0, 0), at(16, 0, 0), 16},    // 1 unit on one axis
      {at(0, 0, 0), at(16, 16, 16), 48},  // 1 unit on each axis
      {at(0, 0, 0), at(0, 0, -16), 16},
      {at(0, 0, 0), at(3, 2, 1), 0},  // 14 / 16 truncates to 0
      {at(0, 0, 0), at(4, 0, 0), 1},
      {at(0, 0, 0), at(20, 0, 0), 25},      // 1.25 units
      {at(0, 0, 0, 1), at(0, 0, 0, 9), 0},  // channels are not compared
      {at(kMax, 0, 0), at(kMin, 0, 0), 0x7FFFFFFF},
      {at(kMax, kMax, kMax), at(kMin, kMin, kMin), 0x7FFFFFFF},
      {at(0, 0, 0), at(0x40000, 0, 0), 0x7FFFFFFF},  // s = 2^36
      {at(0, 0, 0), at(0x3FFFF, 0, 0), 0x7FFFFFFF},  // s >> 4 above the limit
      {at(0, 0, 0), at(11585, 0, 0), 8388264},       // 11585^2 / 16, truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(squared_distance(c.a, c.b), c.distance);
    EXPECT_EQ(squared_distance(c.b, c.a), c.distance);
  }
}

TEST(ChannelProximityMask, SetsTheBitOfEachChannelInRange) {
  // The list is sorted by channel, as channel_proximity_mask requires. Channel 3 sits at 10 units
  // along x, and channel 63 sits 2 units below the origin on z.
  const std::vector<Position> own = {at(0, 0, 0, 1), at(160, 0, 0, 3), at(0, 0, -32, 63)};
  const struct {
    std::vector<Position> sender;
    uint64_t mask;
  } cases[] = {
      {{}, 0},
      {{at(16, 0, 0, 1)}, 1ull << 1},   // r = 16
      {{at(20, 0, 0, 1)}, 0},           // r = 25
      {{at(8, 8, 8, 1)}, 1ull << 1},    // r = 12
      {{at(19, 0, 0, 1)}, 1ull << 1},   // r = 361 / 16 = 22
      {{at(0, 0, 0, 2)}, 1ull << 2},    // no own entry: origin
      {{at(170, 0, 0, 2)}, 0},          // origin is far
      {{at(170, 0, 0, 3)}, 1ull << 3},  // near own (10, 0, 0)
      {{at(0, 0, 0, 3)}, 0},
      {{at(0, 0, -40, 63)}, 1ull << 63},
      {{at(0, 0, 0, 0)}, 1ull << 0},  // below every own channel
      {{at(16, 0, 0, 1), at(0, 0, 0, 3), at(0, 0, 0, 7)}, (1ull << 1) | (1ull << 7)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel_proximity_mask(c.sender, own), c.mask);
  }
  // With an empty own list, each sender channel is measured from its origin.
  EXPECT_EQ(channel_proximity_mask(std::vector{at(0, 0, 0, 5)}, {}), 1ull << 5);
}

TEST(ChannelProximityMask, FindsEveryChannelOfAFullOwnList) {
  std::vector<Position> own;
  // Channels 0, 5, ..., 60 are listed at 800 raw along x. A sender there is at distance 0 on
  // listed channels, while on unlisted ones its origin is 800^2 >> 4 = 40000 away.
  for (uint8_t channel = 0; channel < 64; channel += 5) own.push_back(at(800, 0, 0, channel));
  for (uint8_t channel = 0; channel < 64; ++channel) {
    const bool listed = channel % 5 == 0;
    const uint64_t bit = uint64_t{1} << channel;
    EXPECT_EQ(channel_proximity_mask(std::vector{at(800, 0, 0, channel)}, own), listed ? bit : 0)
        << int{channel};
    EXPECT_EQ(channel_proximity_mask(std::vector{at(0, 0, 0, channel)}, own), listed ? 0 : bit)
        << int{channel};
  }
}

TEST(CheckedChannel, AcceptsZeroToSixtyThree) {
  for (uint64_t good : {0ull, 63ull}) {
    auto channel = checked_channel(good);
    ASSERT_RESULT_OK(channel);
    EXPECT_EQ(*channel, good);
  }
  // 256 and ~0 would turn into 0 and 255 if narrowed to 8 bits before the check.
  for (uint64_t bad : {64ull, 255ull, 256ull, ~0ull}) {
    auto channel = checked_channel(bad);
    ASSERT_FALSE(channel);
    EXPECT_EQ(to_string(channel.error()), "invalid channel");
  }
}

}  // namespace
}  // namespace varn
