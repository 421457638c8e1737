#include "oru/src/crypto/closed_salts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oru::crypto {
namespace {

// Distinct 32-byte salts, `n` in their first and last bytes.
std::vector<uint8_t> salt(uint32_t n, uint8_t family = 0) {
  std::vector<uint8_t> bytes(32, family);
  for (size_t k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(n >> (8 * k));
  bytes[31] = static_cast<uint8_t>(n >> 8);
  return bytes;
}

std::string closed_of(const ClosedSalts& set, uint32_t count) {
  std::string closed;
  for (uint32_t n = 0; n < count; ++n) closed += set.closed(salt(n)) ? '1' : '0';
  return closed;
}

// The newest generation takes salts until it is full; then the oldest is
// emptied and takes the next ones, so two full generations always stay.
// Closing a closed salt neither counts twice nor makes it younger.
TEST(ClosedSalts, TheOldestGenerationGoesWhenTheNewestIsFull) {
  ClosedSalts set(4);
  for (uint32_t n = 0; n < 12; ++n) set.close(salt(n));
  set.close(salt(1));
  EXPECT_EQ(closed_of(set, 16), "1111111111110000");
  set.close(salt(12));
  EXPECT_EQ(closed_of(set, 16), "0000111111111000");
  for (uint32_t n = 13; n < 16; ++n) set.close(salt(n));
  EXPECT_EQ(closed_of(set, 16), "0000111111111111");
  set.close(salt(4));  // still closed: nothing changes
  set.close(salt(16));
  EXPECT_EQ(closed_of(set, 17), "00000000111111111");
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

// A room made to churn through a million keys still refuses the first one
// it closed, while a sample of fresh salts is refused no more often than
// the sizing says (3.1e-8 a full generation; the sample's expected count
// here is below 0.1).
TEST(ClosedSalts, AMillionKeysOfChurnReopenNoClosedSalt) {
  ClosedSalts set;
  EXPECT_EQ(set.memory_bytes(), 0u);
  const auto first = salt(0, 0xff);
  set.close(first);
  constexpr uint32_t kChurn = 1'000'000;
  for (uint32_t n = 0; n < kChurn; ++n) set.close(salt(n));
  EXPECT_TRUE(set.closed(first));
  for (uint32_t n : {0u, 1u, kChurn / 2, kChurn - 1}) EXPECT_TRUE(set.closed(salt(n))) << n;
  EXPECT_EQ(set.memory_bytes(), 2 * 2'359'296u);  // two generations of 2.25 MiB in use

  int refused = 0;
  for (uint32_t n = 0; n < kChurn / 4; ++n) refused += set.closed(salt(n, 0x5a));
  EXPECT_LE(refused, 1);
}

}  // namespace
}  // namespace oru::crypto
