/*
 * Tests Result on three cases. sum_digits hands back the first failing parse unchanged. A Result
 * whose value and error are both std::string keeps them apart by how it was built: a plain value,
 * or Fail. A move-only value is taken out through rvalue value(), beside the void specialization.
 */
#include "varn/base/src/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "varn/base/src/testing/result_assert.h"

namespace varn {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return Fail(std::string("not a digit"));
  return c - '0';
}

Result<int, std::string> sum_digits(std::string_view text) {
  int sum = 0;
  for (char c : text) {
    auto digit = parse_digit(c);
    // std::move(digit).error() picks the rvalue overload, so the string moves into the new
    // Failure. For "1x3" the loop stops at 'x' and never reads '3'.
    if (!digit) return Fail(std::move(digit).error());
    sum += *digit;
  }
  return sum;
}

TEST(ResultTest, PropagatesFirstError) {
  auto sum = sum_digits("123");
  ASSERT_RESULT_OK(sum);
  EXPECT_EQ(*sum, 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(ResultTest, SameValueAndErrorTypesStayApart) {
  Result<std::string, std::string> ok = std::string("value");
  Result<std::string, std::string> err = Fail(std::string("error"));
  ASSERT_RESULT_OK(ok);
  EXPECT_EQ(*ok, "value");
  ASSERT_RESULT_FAILED(err);
  EXPECT_EQ(err.error(), "error");
}

TEST(ResultTest, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, int> owned = std::make_unique<int>(7);
  ASSERT_RESULT_OK(owned);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  Result<void, int> fine;
  Result<void, int> failed = Fail(3);
  EXPECT_TRUE(fine);
  ASSERT_RESULT_FAILED(failed);
  EXPECT_EQ(failed.error(), 3);
}

}  // namespace
}  // namespace varn
