#include "oru/src/crypto/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "oru/src/crypto/testing/crypto_fixture.h"
#include "varn/common/src/testing/hex.h"

namespace oru::crypto {
namespace {

using testing::Bytes;
using testing::bytes_of;
using varn::testing::to_hex;

Bytes counting(size_t size, uint8_t from) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(from + 7 * i);
  return bytes;
}

std::string derived_hex(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                        uint32_t iterations) {
  SecretKey key;
  pbkdf2_sha256(password, salt, iterations, key);
  return to_hex(key.bytes(), "");
}

// RFC 7914, section 11: the first 32 bytes of its PBKDF2-HMAC-SHA256 vector.
TEST(Pbkdf2, KnownAnswer) {
  EXPECT_EQ(derived_hex(bytes_of("passwd"), bytes_of("salt"), 1),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

// The same bytes as libcrypto's own PBKDF2 across the lengths where the
// HMAC key and the first block change shape: a password shorter than, as
// long as, and longer than a block (hashed first); salts that end the first
// message inside, at and past a block boundary; one, two and many
// iterations (the loop's first and later turns).
TEST(Pbkdf2, MatchesLibcrypto) {
  for (size_t password_size : {0, 1, 32, 63, 64, 65, 200}) {
    for (size_t salt_size : {0, 16, 32, 51, 52, 55, 56, 64, 119, 120, 300}) {
      for (uint32_t iterations : {1u, 2u, 3u, 600u}) {
        const Bytes password = counting(password_size, 1);
        const Bytes salt = counting(salt_size, 200);
        uint8_t expected[kKeySize];
        const uint8_t empty = 0;
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(
                      reinterpret_cast<const char*>(password.empty() ? &empty : password.data()),
                      static_cast<int>(password.size()), salt.empty() ? &empty : salt.data(),
                      static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                      sizeof expected, expected),
                  1);
        EXPECT_EQ(derived_hex(password, salt, iterations), to_hex(expected, ""))
            << "password " << password_size << ", salt " << salt_size << ", iterations "
            << iterations;
      }
    }
  }
}

}  // namespace
}  // namespace oru::crypto
