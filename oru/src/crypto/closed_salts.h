// Salts whose keys' replay state the receiver has let go of: frames under
// them stay refused.
//
// A key's replay windows are what keep its old frames from opening twice;
// once the replay table has pushed them out, the key's next frame would meet
// fresh windows and its whole past would open again. So the salt of a key
// that goes is kept here and its frames are refused for good.
//
// The set must hold enough salts that reopening one takes more captured keys
// than an attacker can make a room churn through, yet stay a few MiB. So it
// keeps Bloom filters rather than the salts: three generations, each taking
// kClosedSaltsPerGeneration salts. When the newest is full, the oldest is
// emptied and takes the new salts, so the set always holds the last
// 2 x 524,288 = 1,048,576 salts closed, and up to 1,572,864.
//
// A Bloom filter never forgets a member but can take a salt that never was
// one for closed: a false refusal, where a member's fresh key is refused.
// Sizing, with n = 524,288 salts in a generation of m = 36 n bits and
// k = 25 bits set per salt (the best whole number near (m / n) ln 2 = 24.95):
// a fresh salt finds all its k bits of a full generation set with
// probability (1 - e^(-k n / m))^k = (1 - e^(-0.694))^25 = 0.5006^25
// = 3.1e-8. Against three full generations that is at most 9.2e-8 per fresh
// key, a tenth of one in a million, which leaves room for what the formula
// leaves out (the bit positions come from double hashing, not k independent
// hashes). Memory: m / 8 = 2.25 MiB a generation, 6.75 MiB with all three in
// use; a generation is allocated when its first salt comes, so a room that
// never closes a salt costs nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace oru::crypto {

inline constexpr size_t kClosedSaltsPerGeneration = size_t{1} << 19;
inline constexpr size_t kClosedSaltGenerations = 3;
inline constexpr size_t kClosedSaltBitsPerSalt = 36;
inline constexpr size_t kClosedSaltHashes = 25;

class ClosedSalts {
 public:
  // Tests take small generations.
  explicit ClosedSalts(size_t salts_per_generation = kClosedSaltsPerGeneration);

  // Refuses `salt` from now on; when the newest generation is full, the
  // oldest is emptied first. Closing a closed salt changes nothing.
  void close(std::span<const uint8_t> salt);

  // True for every salt closed since the oldest generation was emptied,
  // and falsely for a fresh salt at the rate stated above.
  bool closed(std::span<const uint8_t> salt) const;

  // Bytes the generations allocated.
  size_t memory_bytes() const;

 private:
  // The salt's bit positions: double hashing (h1 + i h2, h2 odd, so the k
  // values differ) of two 64-bit words of its SHA-256, each value mapped
  // onto the generation's bits by multiplying (x m / 2^64).
  struct Probe {
    uint64_t h1;
    uint64_t h2;
  };
  static Probe probe_of(std::span<const uint8_t> salt);
  uint64_t bit_of(Probe probe, size_t i) const;
  bool holds(const std::vector<uint64_t>& generation, Probe probe) const;

  size_t salts_per_generation_;
  uint64_t bits_;  // per generation
  std::array<std::vector<uint64_t>, kClosedSaltGenerations> generations_;
  size_t newest_ = 0;        // index of the generation taking salts
  size_t newest_count_ = 0;  // salts it has taken
};

}  // namespace oru::crypto
