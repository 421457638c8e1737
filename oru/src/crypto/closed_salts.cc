/*
 * Records closed salts as Bloom-filter bits spread over a fixed ring of generations. close hashes
 * the salt once into a probe and returns early if any generation already holds it. Otherwise it
 * moves to the next generation, wiping it, when the newest is full, then sets the probe's bits
 * there. closed tests the same probe against every generation. A generation's words are allocated
 * on its first salt and are never freed afterwards; memory_bytes sums what the generations have
 * allocated.
 */
#include "oru/src/crypto/closed_salts.h"

#include <algorithm>
#include <cassert>

#include "oru/src/crypto/utils.h"

namespace oru::crypto {
namespace {

uint64_t word_at(std::span<const uint8_t> bytes, size_t at) {
  uint64_t word = 0;
  // Reads eight bytes big-endian, so bytes 01 02 .. 08 give 0x0102030405060708; `at + 8` must not
  // pass the span's end, which holds for offsets 0 and 8 of a 32-byte digest.
  for (size_t k = 0; k < sizeof word; ++k) word = (word << 8) | bytes[at + k];
  return word;
}

}  // namespace

ClosedSalts::ClosedSalts(size_t salts_per_generation)
    : salts_per_generation_(salts_per_generation),
      bits_(salts_per_generation * kClosedSaltBitsPerSalt) {
  assert(salts_per_generation > 0);
}

uint64_t ClosedSalts::bit_of(Probe probe, size_t i) const {
  const uint64_t value = probe.h1 + i * probe.h2;
  // The 128-bit product's top word lies in [0, bits_) with no division: value 2^63 with bits_ =
  // 144 gives 72.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(value) * bits_) >> 64);
}

ClosedSalts::Probe ClosedSalts::probe_of(std::span<const uint8_t> salt) {
  const auto digest = sha256(salt);
  return {word_at(digest, 0), word_at(digest, 8) | 1};
}

bool ClosedSalts::holds(const std::vector<uint64_t>& generation, Probe probe) const {
  // Only a generation that never took a salt is empty; a wiped one keeps its zeroed words and
  // simply matches nothing.
  if (generation.empty()) return false;
  for (size_t i = 0; i < kClosedSaltHashes; ++i) {
    const uint64_t bit = bit_of(probe, i);
    if ((generation[bit / 64] >> (bit % 64) & 1) == 0) return false;
  }
  return true;
}

void ClosedSalts::close(std::span<const uint8_t> salt) {
  const Probe probe = probe_of(salt);
  // A salt already held returns here uncounted, so it takes no room and does not move to a younger
  // generation.
  if (std::ranges::any_of(generations_, [&](const auto& g) { return holds(g, probe); })) return;
  if (newest_count_ == salts_per_generation_) {
    // With three generations the index runs 0, 1, 2, 0; the generation it lands on is the oldest,
    // and fill zeroes it in place, keeping its allocation.
    newest_ = (newest_ + 1) % kClosedSaltGenerations;
    std::ranges::fill(generations_[newest_], 0);
    newest_count_ = 0;
  }
  std::vector<uint64_t>& generation = generations_[newest_];
  // Bits round up to whole words: 4 salts x 36 bits = 144 bits, 3 words.
  if (generation.empty()) generation.resize((bits_ + 63) / 64);
  for (size_t i = 0; i < kClosedSaltHashes; ++i) {
    const uint64_t bit = bit_of(probe, i);
    generation[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  ++newest_count_;
}

bool ClosedSalts::closed(std::span<const uint8_t> salt) const {
  const Probe probe = probe_of(salt);
  return std::ranges::any_of(generations_, [&](const auto& g) { return holds(g, probe); });
}

size_t ClosedSalts::memory_bytes() const {
  size_t bytes = 0;
  for (const auto& generation : generations_) bytes += generation.capacity() * sizeof(uint64_t);
  return bytes;
}

}  // namespace oru::crypto
