#include "oru/src/crypto/byte_budget.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace oru::crypto {
namespace {

TEST(ByteBudget, ChargesFitTheLimitAndGiveTheirBytesBack) {
  ByteBudget budget(10);
  auto six = budget.charge(6);
  ASSERT_TRUE(six);
  EXPECT_FALSE(budget.charge(5)) << "6 + 5 is past the limit";
  auto four = budget.charge(4);
  ASSERT_TRUE(four);
  EXPECT_EQ(budget.used(), 10u);
  EXPECT_FALSE(budget.charge(1));
  EXPECT_TRUE(budget.charge(0));
  six.reset();
  EXPECT_EQ(budget.used(), 4u);
  EXPECT_FALSE(budget.charge(7));
  EXPECT_TRUE(budget.charge(6));
  EXPECT_EQ(budget.used(), 4u) << "a charge nobody kept is given back at once";
}

// A charge gives its bytes back once, wherever it was moved to, also when it
// is overwritten by another, and also after the budget itself has moved.
TEST(ByteBudget, MovedChargesGiveBackOnce) {
  ByteBudget budget(100);
  std::vector<ByteCharge> held;
  held.push_back(std::move(*budget.charge(30)));
  held.push_back(std::move(*budget.charge(20)));
  ByteBudget moved = std::move(budget);
  EXPECT_EQ(moved.used(), 50u);
  held[0] = std::move(held[1]);
  EXPECT_EQ(moved.used(), 20u);
  held.pop_back();
  EXPECT_EQ(moved.used(), 20u);
  held.clear();
  EXPECT_EQ(moved.used(), 0u);
  EXPECT_TRUE(moved.charge(100));
}

}  // namespace
}  // namespace oru::crypto
