/*
 * Checks format_f32 and format_f32_literal. It checks the exact texts for signs, both zeros, large
 * and tiny magnitudes and non-finite values. It checks that each text reads back through strtof as
 * the same float. It checks that the literal form adds ".0" only to finite integral values.
 */
#include "python/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavo::py {
namespace {

TEST(FormatF32, ShortestDecimalWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1"},
      {0.5f, "0.5"},
      {-0.5f, "-0.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.9f, "0.9"},
      {100.0f, "100"},
      {1.0f / 16, "0.0625"},
      {-2047.9375f, "-2047.9375"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"},
      {123456.7f, "123456.7"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::nanf(""), "NaN"},
      {-std::nanf(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(FormatF32, ReadsBackAsTheSameFloat) {
  // 16777217.0f is stored as 16777216 and 1.4e-45f is the smallest subnormal, so these test
  // round-tripping at the edges of float32 precision.
  for (float value : {0.1f, 3.14159f, -1e-30f, 3.4028235e38f, 1.4e-45f, 16777217.0f}) {
    EXPECT_EQ(std::strtof(format_f32(value).c_str(), nullptr), value) << format_f32(value);
  }
}

TEST(FormatF32, LiteralKeepsAPointOnIntegralValues) {
  EXPECT_EQ(format_f32_literal(100.0f), "100.0");
  EXPECT_EQ(format_f32_literal(0.9f), "0.9");
  EXPECT_EQ(format_f32_literal(-0.0f), "-0.0");
  EXPECT_EQ(format_f32_literal(std::numeric_limits<float>::infinity()), "inf");
}

}  // namespace
}  // namespace kavo::py
