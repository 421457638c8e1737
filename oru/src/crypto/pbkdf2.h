// PBKDF2 with HMAC-SHA256 (RFC 8018), as the cipher's keys use it: one
// 32-byte block of output.
//
// Every peer key costs 600 iterations, and a newcomer's listing may bring a
// thousand keys at once; the master key costs 600,000. libcrypto's
// PKCS5_PBKDF2_HMAC copies an HMAC context twice per iteration (an
// allocation, a free and a wipe each time). Here the HMAC's inner and outer
// states are computed once, and an iteration is one SHA-256 block on a copy
// of each, which takes less than half the time (pbkdf2_bench prints both).
#pragma once

#include <cstdint>
#include <span>

#include "oru/src/crypto/utils.h"

namespace oru::crypto {

// Any password and salt length, both possibly empty; `iterations` at least 1.
void pbkdf2_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                   uint32_t iterations, SecretKey& out);

}  // namespace oru::crypto
