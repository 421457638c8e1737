/*
 * Mixes a value with a per-table seed through shift-xor-multiply rounds, and draws such seeds from
 * the system's random source.
 */
#include "varn/client_lib/src/socket/seeded_hash.h"

#include "varn/common/src/random.h"

namespace varn::client {

size_t seeded_hash(uint64_t value, uint64_t seed) {
  // Every later round is invertible, so two seeds send the same value to different hashes.
  uint64_t x = value ^ seed;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<size_t>(x ^ (x >> 31));
}

uint64_t random_hash_seed() {
  uint64_t seed = 0;
  fill_random({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
  return seed;
}

}  // namespace varn::client
