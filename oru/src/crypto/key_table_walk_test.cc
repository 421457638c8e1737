#include "oru/src/crypto/testing/key_table_walk.h"

#include <gtest/gtest.h>

#include <random>

namespace oru::crypto {
namespace {

// The walks of a fixed set of seeds, each of random choices; the fuzz stage
// runs the same walk over libFuzzer's (key_table_walk_fuzz.cc).
TEST(KeyTableWalk, HoldsItsInvariantsOverSeededWalks) {
  constexpr uint32_t kSeeds = 100;
  constexpr size_t kChoices = 300;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> choices(kChoices);
    for (uint8_t& choice : choices) choice = static_cast<uint8_t>(random());
    testing::KeyTableWalk walk(choices);
    const auto failure = walk.run(kChoices);
    EXPECT_EQ(failure, std::nullopt) << "seed " << seed;
  }
}

}  // namespace
}  // namespace oru::crypto
