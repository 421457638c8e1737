/*
 * Checks fixed values of each width against their expected text. The cases include both zeros,
 * values on each side of the plain/exponent bounds, extremes, and literals that round to a
 * neighbouring representable value.
 */
#include "varn/base/src/json/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varn::json {
namespace {

TEST(FloatFormat, Float64Layout) {
  struct Case {
    double value;
    const char* text;
  };
  // 9007199254740993.0 is not a double; the literal rounds to 2^53, so "9007199254740992.0" is
  // expected. 0.10000000149011612 is the float 0.1f widened to double and keeps its full digits.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {300.0, "300.0"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e21, "1e+21"},
      {1.234e33, "1.234e+33"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.0000012, "1.2e-6"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.10000000149011612, "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(FloatFormat, Float32LayoutUsesItsOwnShortestDigits) {
  struct Case {
    float value;
    const char* text;
  };
  // 16777217 rounds to 2^24 as a float. 1e-45f reads as the smallest denormal, whose shortest
  // float text is "1e-45".
  const Case cases[] = {
      {0.1f, "0.1"},        {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"}, {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},     {16777217.0f, "16777216.0"},
      {-0.0f, "-0.0"},      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace varn::json
