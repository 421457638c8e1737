/*
 * Checks the derived parameters against known values and their error cases, and checks the integer
 * parser's exact messages.
 */
#include "voice_isolation/config_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "varn/base/src/testing/result_assert.h"

namespace kavo::vi {
namespace {

TEST(ConfigValuesTest, NormAlphaFromTau) {
  // 480 / 48000 = 0.01 s, and exp(-0.01) = 0.99005 rounds to 0.99 at three places.
  auto embedded = norm_alpha_from_tau(48000, 480, 1.0f);
  ASSERT_TRUE(embedded);
  EXPECT_FLOAT_EQ(*embedded, 0.99f);
  // exp(-0.01 / 100) = 0.9999 needs five places to stay below 1.
  auto slow = norm_alpha_from_tau(48000, 480, 100.0f);
  ASSERT_TRUE(slow);
  EXPECT_FLOAT_EQ(*slow, 0.9999f);
  // Factors that would round to 1 forever, or divide by zero.
  struct Case {
    uint32_t sr, hop;
    float tau;
  };
  // With tau 1e30 the exponent is so small that the factor is 1.0f, which stays 1 at every
  // precision. Zero, negative, NaN and infinite tau fail the tau check, and a zero sr or hop fails
  // before any division.
  for (Case c : {Case{48000, 480, 1e30f}, Case{48000, 480, 0.0f}, Case{48000, 480, -1.0f},
                 Case{48000, 480, NAN}, Case{48000, 480, INFINITY}, Case{0, 480, 1.0f},
                 Case{48000, 0, 1.0f}}) {
    EXPECT_FALSE(norm_alpha_from_tau(c.sr, c.hop, c.tau)) << c.sr << " " << c.hop << " " << c.tau;
  }
}

TEST(ConfigValuesTest, ErbBandWidths) {
  // 960 / 2 + 1 = 481 bins. The first 13 bands sit at the minimum of 2 bins.
  auto widths = erb_band_widths(48000, 960, 32, 2);
  ASSERT_TRUE(widths);
  EXPECT_THAT(*widths,
              ::testing::ElementsAre(2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7, 7, 8, 10, 12,
                                     13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67));
  EXPECT_EQ(std::accumulate(widths->begin(), widths->end(), 0u), 481u);
  for (auto [sr, fft, nb, min] :
       {std::tuple{0u, 960u, 32u, 2u}, std::tuple{48000u, 0u, 32u, 2u},
        std::tuple{48000u, 960u, 0u, 2u}, std::tuple{48000u, 960u, 300u, 2u}}) {
    EXPECT_FALSE(erb_band_widths(sr, fft, nb, min)) << sr << " " << fft << " " << nb;
  }
}

TEST(ConfigValuesTest, Integers) {
  auto plus = parse_config_integer("+12", false, 0, 100);
  ASSERT_RESULT_OK(plus);
  EXPECT_EQ(*plus, 12);
  auto minus = parse_config_integer("-1", true, -5, 5);
  ASSERT_RESULT_OK(minus);
  EXPECT_EQ(*minus, -1);
  struct Case {
    const char* text;
    bool sign;
    const char* message;
  };
  // " 1" shows that no trimming is done. "4294967296" fits in int64 but exceeds the maximum of
  // UINT32_MAX. The 20-digit text overflows int64 during accumulation, and both give the same
  // message.
  for (Case c : {Case{"", false, "cannot parse integer from empty string"},
                 Case{"-1", false, "invalid digit found in string"},
                 Case{"1.5", false, "invalid digit found in string"},
                 Case{" 1", false, "invalid digit found in string"},
                 Case{"4294967296", false, "number too large to fit in target type"},
                 Case{"99999999999999999999", false, "number too large to fit in target type"}}) {
    auto value = parse_config_integer(c.text, c.sign, 0, UINT32_MAX);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error(), c.message) << c.text;
  }
  // The exponent form is accepted: 2.5e-1 is 0.25.
  auto exponent = parse_config_decimal("2.5e-1");
  ASSERT_RESULT_OK(exponent);
  EXPECT_DOUBLE_EQ(*exponent, 0.25);
  EXPECT_FALSE(parse_config_decimal("1,5"));
}

}  // namespace
}  // namespace kavo::vi
