// Walks random room histories through one receiver's cipher, the choices
// taken from the input, and stops at the first broken invariant of the key
// table (testing/key_table_walk.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "oru/src/crypto/testing/key_table_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oru::crypto::testing::KeyTableWalk walk(std::span<const uint8_t>(data, size));
  if (auto failure = walk.run(oru::crypto::testing::kWalkSteps)) {
    std::fprintf(stderr, "key table walk: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
