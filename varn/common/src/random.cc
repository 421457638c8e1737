#include "varn/common/src/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varn {
namespace {

[[noreturn]] void fatal_no_randomness() {
  std::fputs("fatal: unable to source randomness\n", stderr);
  std::abort();
}

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t load_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint64_t draw_le64() {
  std::array<uint8_t, 8> bytes;
  fill_random(bytes);
  return uint64_t{load_le32(bytes.data())} | uint64_t{load_le32(bytes.data() + 4)} << 32;
}

}  // namespace

void fill_random(std::span<uint8_t> out) {
  // getrandom(2) needs no descriptor, so there is no handle to open once.
  // It may return fewer bytes than asked (large requests, signals): loop
  // until the buffer is full. An interrupted call is no refusal.
  while (!out.empty()) {
    ssize_t got = getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal_no_randomness();
    }
    out = out.subspan(static_cast<size_t>(got));
  }
}

float unit_f32_from_bits(uint32_t bits) {
  // The conversion rounds to nearest, so the top draws round up to 2^32.
  return static_cast<float>(bits) * 0x1p-32f;
}

float random_unit_f32() {
  std::array<uint8_t, 4> bytes;
  fill_random(bytes);
  return unit_f32_from_bits(load_le32(bytes.data()));
}

SmallGenerator seed_small_rng() {
  uint64_t r1 = draw_le64();
  uint64_t r2 = draw_le64();
  return {.increment = static_cast<uint32_t>(r1 >> 32) | 1u,
          .state = static_cast<uint32_t>(r2 >> 33)};
}

uint32_t small_rng_next(SmallGenerator& rng) {
  constexpr uint32_t kMultiplier = 20501397;
  rng.state = (rng.state * kMultiplier + rng.increment) & 0x7fffffffu;
  return rng.state;
}

std::string uid_text_from_bytes(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0xF0) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x40) | 0x80);
  char text[38];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%04X-%08X", load_le32(&b[0]),
                unsigned{load_le16(&b[4])}, unsigned{load_le16(&b[6])}, unsigned{load_le16(&b[8])},
                unsigned{load_le16(&b[10])}, load_le32(&b[12]));
  return std::string(text, 37);
}

std::string random_uid() {
  std::array<uint8_t, 16> bytes;
  fill_random(bytes);
  return uid_text_from_bytes(bytes);
}

const std::string& client_uid() {
  // A function-local static is initialised exactly once, and concurrent
  // first callers wait for that one initialisation.
  static const std::string uid = random_uid();
  return uid;
}

}  // namespace varn
