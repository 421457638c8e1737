// Hashes of values that others choose (socket addresses come from peers,
// peer ids from the server): each table mixes its keys with a random seed
// of its own, so that no one can pick keys that all land in one bucket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varn::client {

// splitmix64's finaliser over `value` mixed with `seed`.
size_t seeded_hash(uint64_t value, uint64_t seed);

// A fresh seed from the system's random source.
uint64_t random_hash_seed();

}  // namespace varn::client
