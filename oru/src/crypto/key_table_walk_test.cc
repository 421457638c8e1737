#include "oru/src/crypto/testing/key_table_walk.h"

#include <gtest/gtest.h>

namespace oru::crypto {
namespace {

// The walks of a fixed set of seeds, each of random choices; the fuzz stage
// runs the same walk over libFuzzer's (key_table_walk_fuzz.cc).
TEST(KeyTableWalk, HoldsItsInvariantsOverSeededWalks) {
  constexpr uint32_t kSeeds = 120;
  for (uint32_t seed = 0; seed < kSeeds; ++seed) {
    const uint8_t choices[] = {static_cast<uint8_t>(seed)};
    testing::KeyTableWalk walk(choices);
    const auto failure = walk.run(testing::kWalkSteps);
    EXPECT_EQ(failure, std::nullopt) << "seed " << seed;
  }
}

}  // namespace
}  // namespace oru::crypto
