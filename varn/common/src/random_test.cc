#include "varn/common/src/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace varn {
namespace {

TEST(RandomTest, FillsLargeBuffersCompletely) {
  // Larger than one getrandom(2) call is guaranteed to return.
  std::vector<uint8_t> a(1 << 20, 0), b(1 << 20, 0);
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  // A short fill would leave a zero tail; 4 KiB of zeros is never random.
  auto tail = std::span(a).last(4096);
  EXPECT_FALSE(std::all_of(tail.begin(), tail.end(), [](uint8_t x) { return x == 0; }));
  fill_random(std::span<uint8_t>());  // an empty request is fine
}

TEST(RandomTest, UnitFloatFromBits) {
  struct Case {
    uint32_t bits;
    float expected;
  } cases[] = {
      {0, 0.0f},
      {1, 0x1p-32f},
      {0x80000000u, 0.5f},
      {0xFFFFFF7Fu, 1.0f - 0x1p-24f},  // rounds down to the largest float below 1
      {0xFFFFFF80u, 1.0f},             // ties to even: up to 2^32
      {0xFFFFFFFFu, 1.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unit_f32_from_bits(c.bits), c.expected) << std::hex << c.bits;
  }
}

TEST(RandomTest, UnitFloatStaysInClosedRange) {
  for (int i = 0; i < 1000; ++i) {
    float x = random_unit_f32();
    ASSERT_GE(x, 0.0f);
    ASSERT_LE(x, 1.0f);
  }
}

TEST(RandomTest, SmallGeneratorSequence) {
  SmallGenerator rng{.increment = 1, .state = 0};
  EXPECT_EQ(small_rng_next(rng), 1u);
  EXPECT_EQ(small_rng_next(rng), 20501397u + 1u);
  EXPECT_EQ(rng.state, 20501398u);
}

TEST(RandomTest, SmallGeneratorWrapsModulo2To31) {
  // Checked against 64-bit arithmetic reduced modulo 2^31.
  SmallGenerator rng{.increment = 0xFFFFFFFFu, .state = 0x7FFFFFFFu};
  uint64_t state = rng.state;
  for (int i = 0; i < 10000; ++i) {
    state = (state * 20501397u + 0xFFFFFFFFu) % (uint64_t{1} << 31);
    ASSERT_EQ(small_rng_next(rng), state) << "step " << i;
  }
}

TEST(RandomTest, SmallGeneratorCanYieldZero) {
  // state 0x7FFFFFFF: 0x7FFFFFFF * 20501397 + inc == 0 (mod 2^31) when
  // inc == 20501397 (mod 2^31); 20501397 is odd, so it is a valid increment.
  SmallGenerator rng{.increment = 20501397u, .state = 0x7FFFFFFFu};
  EXPECT_EQ(small_rng_next(rng), 0u);
}

TEST(RandomTest, SeedsAreOddAndBelow2To31) {
  std::set<uint32_t> increments;
  for (int i = 0; i < 1000; ++i) {
    SmallGenerator rng = seed_small_rng();
    ASSERT_EQ(rng.increment % 2, 1u);
    ASSERT_LT(rng.state, 1u << 31);
    increments.insert(rng.increment);
    ASSERT_LT(small_rng_next(rng), 1u << 31);
  }
  EXPECT_GT(increments.size(), 990u);
}

TEST(RandomTest, UidTextFromBytes) {
  struct Case {
    std::array<uint8_t, 16> bytes;
    const char* text;
  } cases[] = {
      {{}, "00000000-0000-0040-0080-0000-00000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "FFFFFFFF-FFFF-FFF0-FFC0-FFFF-FFFFFFFF"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "03020100-0504-0740-0980-0B0A-0F0E0D0C"},
      // Bit 6 of byte 8 survives the mask; the low nibble of byte 6 does not.
      {{0, 0, 0, 0, 0, 0, 0x3F, 0xA5, 0x7F, 0x5A, 0, 0, 0, 0, 0, 0},
       "00000000-0000-A570-5AC0-0000-00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_text_from_bytes(c.bytes), c.text);
}

TEST(RandomTest, UidShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string uid = random_uid();
    ASSERT_EQ(uid.size(), 37u);
    for (size_t pos = 0; pos < uid.size(); ++pos) {
      bool hyphen = pos == 8 || pos == 13 || pos == 18 || pos == 23 || pos == 28;
      if (hyphen) {
        ASSERT_EQ(uid[pos], '-') << uid;
      } else {
        ASSERT_TRUE(std::isdigit(uid[pos]) || (uid[pos] >= 'A' && uid[pos] <= 'F')) << uid;
      }
    }
    ASSERT_EQ(uid[17], '0') << uid;
    ASSERT_NE(std::string("4567CDEF").find(uid[16]), std::string::npos) << uid;
    std::string fourth_end = uid.substr(21, 2);
    ASSERT_TRUE(fourth_end == "80" || fourth_end == "C0") << uid;
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 500u);
}

// Threads racing on the first call must all see one uid, made once.
TEST(RandomTest, ClientUidIsOneTextForTheProcess) {
  constexpr int kThreads = 8;
  std::vector<const std::string*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&got, i] { got[i] = &client_uid(); });
  for (std::thread& t : threads) t.join();
  for (const std::string* uid : got) EXPECT_EQ(uid, &client_uid());
  const std::string& uid = client_uid();
  ASSERT_EQ(uid.size(), 37u);
  EXPECT_EQ(uid[8], '-');
  EXPECT_NE(uid, random_uid());
}

}  // namespace
}  // namespace varn
