#include "oru/src/crypto/closed_salts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oru::crypto {
namespace {

std::vector<uint8_t> salt(int n) {
  std::vector<uint8_t> bytes(32, 0);
  bytes[0] = static_cast<uint8_t>(n);
  bytes[31] = static_cast<uint8_t>(n >> 8);
  return bytes;
}

std::string closed_of(const ClosedSalts& set, int count) {
  std::string closed;
  for (int n = 0; n < count; ++n) closed += set.closed(salt(n)) ? '1' : '0';
  return closed;
}

// Once full, each new salt lets go of the one closed longest ago; closing a
// salt again neither counts twice nor makes it younger.
TEST(ClosedSalts, TheOldestGoesOnceFull) {
  ClosedSalts set(3);
  for (int n : {0, 1, 2}) set.close(salt(n));
  EXPECT_EQ(closed_of(set, 6), "111000");
  set.close(salt(1));
  EXPECT_EQ(set.size(), 3u);
  set.close(salt(3));
  EXPECT_EQ(closed_of(set, 6), "011100");
  set.close(salt(4));
  set.close(salt(5));
  EXPECT_EQ(closed_of(set, 6), "000111");
  for (int n = 6; n < 100; ++n) set.close(salt(n));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.closed(salt(99)));
  EXPECT_FALSE(set.closed(salt(96)));
}

// A salt is all its bytes, whatever their count: a salt one byte longer or
// with its last byte changed is another.
TEST(ClosedSalts, SaltsOfAnyLengthAreTheirBytes) {
  ClosedSalts set;
  const std::vector<uint8_t> empty, zero{0};
  set.close(empty);
  set.close(salt(1));
  EXPECT_TRUE(set.closed(empty));
  EXPECT_FALSE(set.closed(zero));
  std::vector<uint8_t> longer = salt(1);
  longer.push_back(0);
  EXPECT_FALSE(set.closed(longer));
  std::vector<uint8_t> last_changed = salt(1);
  last_changed[30] ^= 1;
  EXPECT_FALSE(set.closed(last_changed));
}

}  // namespace
}  // namespace oru::crypto
