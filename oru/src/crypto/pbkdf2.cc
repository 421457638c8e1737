// SHA256_Init and its kin are deprecated in OpenSSL 3, but they are the only
// interface whose states copy without an allocation.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "oru/src/crypto/pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace oru::crypto {
namespace {

constexpr size_t kBlockSize = 64;  // SHA-256's, and so HMAC-SHA256's key block
static_assert(kKeySize == kSha256Size, "one block of PBKDF2 output is one key");

// SHA-256 over the key block XORed with `pad`: where every HMAC of that key
// starts (RFC 2104).
SHA256_CTX keyed_state(const std::array<uint8_t, kBlockSize>& key_block, uint8_t pad) {
  std::array<uint8_t, kBlockSize> padded;
  for (size_t i = 0; i < kBlockSize; ++i) padded[i] = key_block[i] ^ pad;
  SHA256_CTX state;
  SHA256_Init(&state);
  SHA256_Update(&state, padded.data(), padded.size());
  OPENSSL_cleanse(padded.data(), padded.size());
  return state;
}

// The chaining value big-endian: the digest, once the state has taken in
// the message's last (padded) block.
void store_digest(const SHA256_CTX& state, uint8_t* out) {
  for (size_t i = 0; i < 8; ++i) {
    for (size_t b = 0; b < 4; ++b)
      out[4 * i + b] = static_cast<uint8_t>(state.h[i] >> (24 - 8 * b));
  }
}

}  // namespace

void pbkdf2_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                   uint32_t iterations, SecretKey& out) {
  if (iterations == 0) {
    std::fprintf(stderr, "fatal: PBKDF2 needs at least one iteration\n");
    std::abort();
  }
  // A key longer than a block is hashed first; a shorter one is zero-padded.
  std::array<uint8_t, kBlockSize> key_block{};
  if (password.size() > kBlockSize) {
    auto digest = sha256(password);
    std::copy(digest.begin(), digest.end(), key_block.begin());
    OPENSSL_cleanse(digest.data(), digest.size());
  } else {
    std::copy(password.begin(), password.end(), key_block.begin());
  }
  SHA256_CTX inner = keyed_state(key_block, 0x36);
  SHA256_CTX outer = keyed_state(key_block, 0x5c);
  OPENSSL_cleanse(key_block.data(), key_block.size());

  // U1 = HMAC(password, salt || INT(1)), through the whole-message calls.
  std::span<uint8_t, kKeySize> t = out.bytes();
  SHA256_CTX state = inner;
  static constexpr uint8_t kFirstBlockIndex[4] = {0, 0, 0, 1};
  SHA256_Update(&state, salt.data(), salt.size());
  SHA256_Update(&state, kFirstBlockIndex, sizeof kFirstBlockIndex);
  SHA256_Final(t.data(), &state);
  state = outer;
  SHA256_Update(&state, t.data(), t.size());
  SHA256_Final(t.data(), &state);

  // Every later U is HMAC(password, U before it): both hashes take in one
  // key block and then 32 bytes, so each ends in the same single padded
  // block (the 32 bytes, 0x80, zeros, the length 96 * 8 = 768 bits), taken
  // in with one transform.
  std::array<uint8_t, kBlockSize> block{};
  std::copy(t.begin(), t.end(), block.begin());
  block[kSha256Size] = 0x80;
  block[kBlockSize - 2] = 0x03;  // 768 = 0x0300, big-endian in the last 8 bytes
  for (uint32_t i = 1; i < iterations; ++i) {
    state = inner;
    SHA256_Transform(&state, block.data());
    store_digest(state, block.data());
    state = outer;
    SHA256_Transform(&state, block.data());
    store_digest(state, block.data());
    for (size_t k = 0; k < kKeySize; ++k) t[k] ^= block[k];
  }
  OPENSSL_cleanse(block.data(), block.size());
  for (SHA256_CTX* keyed : {&state, &inner, &outer}) OPENSSL_cleanse(keyed, sizeof *keyed);
}

}  // namespace oru::crypto
