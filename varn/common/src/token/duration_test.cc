/*
 * Tests the text form, subtraction, ordering and clock reading of SignedDuration, and the display
 * text and fixed numeric index of each TokenError kind.
 */
#include "varn/common/src/token/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "varn/common/src/token/token_error.h"

namespace varn::token {
namespace {

// Whole seconds are never split into minutes or days, the fraction drops trailing zeros, and
// negative values print as a sign plus a magnitude, down to the int64 minimum.
TEST(DurationTest, Iso8601Texts) {
  struct Case {
    SignedDuration duration;
    const char* text;
  } cases[] = {
      {{0, 0}, "P0D"},
      {{1, 0}, "PT1S"},
      {{5, 0}, "PT5S"},
      {{60, 0}, "PT60S"},
      {{86400 * 3, 0}, "PT259200S"},  // no days
      {{1, 500'000'000}, "PT1.5S"},
      {{0, 1}, "PT0.000000001S"},
      {{0, 120'000'000}, "PT0.12S"},
      {{-1, 0}, "-PT1S"},
      {{-2, 500'000'000}, "-PT1.5S"},
      {{-1, 999'999'999}, "-PT0.000000001S"},
      {{std::numeric_limits<int64_t>::min(), 0}, "-PT9223372036854775808S"},
      {{std::numeric_limits<int64_t>::max(), 999'999'999}, "PT9223372036854775807.999999999S"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.duration), c.text);
}

// Covers borrowing from seconds when nanos go negative, and clamping at both ends of the int64
// second range.
TEST(DurationTest, SubtractionNormalisesAndSaturates) {
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    SignedDuration a, b, difference;
  } cases[] = {
      {{10, 0}, {4, 0}, {6, 0}},
      {{4, 0}, {10, 0}, {-6, 0}},
      {{1, 0}, {0, 500'000'000}, {0, 500'000'000}},
      {{0, 0}, {1, 500'000'000}, {-2, 500'000'000}},
      {{5, 100}, {5, 200}, {-1, 999'999'900}},
      {{kMax, 0}, {-1, 0}, {kMax, 999'999'999}},
      {{kMin, 0}, {1, 0}, {kMin, 0}},
      {{kMin, 0}, {kMin, 0}, {0, 0}},
  };
  // The message shows only the seconds, which is enough to identify each case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a - c.b, c.difference) << c.a.seconds << " - " << c.b.seconds;
  }
}

// With nanos kept in range, comparing seconds first and nanos second matches numeric order,
// including for negative values.
TEST(DurationTest, OrderIsSecondsThenNanos) {
  EXPECT_LT((SignedDuration{-2, 999'999'999}), (SignedDuration{-1, 0}));
  EXPECT_LT((SignedDuration{1, 0}), (SignedDuration{1, 1}));
  EXPECT_GT((SignedDuration{2, 0}), (SignedDuration{1, 999'999'999}));
}

// Checks that the clock is past a fixed instant and that nanos come back normalised.
TEST(DurationTest, SystemNowIsAfter2025) {
  SignedDuration now = system_now();
  EXPECT_GT(now.seconds, 1'735'689'600);  // 2025-01-01
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
}

// Kind values are checked against fixed indices, so reordering the enum breaks this test. Errors
// that carry a duration append it in ISO 8601 form, with P0D for zero.
TEST(TokenErrorTest, DisplayTextsAndIndices) {
  using Kind = TokenError::Kind;
  struct Case {
    TokenError error;
    int index;
    const char* text;
  } cases[] = {
      {TokenError::of(Kind::kFormat), 0, "token is not formatted correctly"},
      {TokenError::base64({base64::DecodeError::Kind::kInvalidLength}), 1,
       "token contains invalid base64 encoding (invalid length)"},
      {TokenError::json("missing field `uid`"), 2,
       "token contains invalid json (missing field `uid`)"},
      {TokenError::of(Kind::kUnsupportedAlgorithm), 3,
       "algorithm used for signing the token is not supported"},
      {TokenError::of(Kind::kMissingKeyId), 4, "key id missing in token header"},
      {TokenError::of(Kind::kUnknownKeyId), 5, "token with unknown key id"},
      {TokenError::of(Kind::kInvalidSignature), 6, "token has invalid signature"},
      {TokenError::of(Kind::kInvalidSubject), 7, "token has invalid subject"},
      {TokenError::of(Kind::kInvalidAudience), 8, "token has invalid audience"},
      {TokenError::not_yet_valid({1, 0}), 9, "token is not yet valid; PT1S too early"},
      {TokenError::expired({0, 0}), 10, "token has expired; P0D too late"},
      {TokenError::expired({1, 500'000'000}), 10, "token has expired; PT1.5S too late"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(static_cast<int>(c.error.kind), c.index) << c.text;
  }
}

}  // namespace
}  // namespace varn::token
