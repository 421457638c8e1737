// The process random source and the small helpers built on it.
//
// All randomness of the networking library comes from here: reconnect
// jitter, effect identifiers, the client uid and new access keys. Every draw
// goes straight to the operating system's secure generator (getrandom(2));
// nothing is buffered, so a forked child never repeats its parent's bytes.
// When the operating system refuses, the process stops with the fatal error
// "unable to source randomness": there is no safe way to go on without it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace varn {

// Fills `out` with bytes from the operating system's secure generator.
// Safe on any thread. Fatal (never returns) if the system has no randomness.
void fill_random(std::span<uint8_t> out);

// A uniform float in [0, 1]: 32 random bits scaled by 2^-32. The rounding of
// the conversion makes every draw of 0xFFFFFF80 or more exactly 1.0.
float random_unit_f32();

// The deterministic half of random_unit_f32, for a given 32-bit draw.
float unit_f32_from_bits(uint32_t bits);

// A small linear congruential generator (modulus 2^31). Plain data: whoever
// shares one between threads guards it.
struct SmallGenerator {
  uint32_t increment = 1;  // always odd
  uint32_t state = 0;      // always below 2^31
};

// A fresh generator seeded from the process random source (two draws of
// eight bytes each): an odd increment and a state below 2^31.
SmallGenerator seed_small_rng();

// Steps the generator and returns its new state, a value below 2^31
// (0 included).
uint32_t small_rng_next(SmallGenerator& rng);

// A new client uid text of 37 characters: six upper-case hex groups 8-4-4-4-4-8
// read little-endian from 16 random bytes, with bytes 6 and 8 masked. It is
// not an RFC 4122 UUID text; servers expect exactly this form.
std::string random_uid();

// The deterministic half of random_uid, for 16 given bytes (masks applied here).
std::string uid_text_from_bytes(std::array<uint8_t, 16> bytes);

// The process's client uid: a random_uid() made on the first call and the
// same text for every connection the process makes (CONNECT path, room
// hello) until it exits. Safe on any thread; threads racing on the first
// call all get the one text.
const std::string& client_uid();

}  // namespace varn
