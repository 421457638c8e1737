#include "varn/base/src/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
    if (!digit) return Fail(std::move(digit).error());
    sum += *digit;
  }
  return sum;
}

TEST(ResultTest, PropagatesFirstError) {
  EXPECT_EQ(*sum_digits("123"), 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(ResultTest, SameValueAndErrorTypesStayApart) {
  Result<std::string, std::string> ok = std::string("value");
  Result<std::string, std::string> err = Fail(std::string("error"));
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "value");
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "error");
}

TEST(ResultTest, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, int> owned = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  Result<void, int> fine;
  Result<void, int> failed = Fail(3);
  EXPECT_TRUE(fine);
  EXPECT_EQ(failed.error(), 3);
}

}  // namespace
}  // namespace varn
