// Ed25519 (RFC 8032) key pairs and SHA-512, on OpenSSL's libcrypto.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace varn::token {

constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;

// An Ed25519 key pair. Copies share one immutable key object; the private key
// lives only inside libcrypto, which wipes it when the last copy goes. The
// type has no way to print or export the private half.
class Ed25519KeyPair {
 public:
  // The RFC 8032 key pair of a 32-byte seed. The caller wipes its seed.
  static Ed25519KeyPair from_seed(std::span<const uint8_t, kEd25519SeedSize> seed);

  const std::array<uint8_t, kEd25519PublicKeySize>& public_key() const { return public_key_; }

  // The deterministic RFC 8032 signature of `message`.
  std::array<uint8_t, kEd25519SignatureSize> sign(std::span<const uint8_t> message) const;

  // Whether `signature` is a valid signature of `message` by this key. A
  // signature of any length other than 64 bytes is invalid.
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

 private:
  Ed25519KeyPair(std::shared_ptr<EVP_PKEY> pkey,
                 const std::array<uint8_t, kEd25519PublicKeySize>& public_key)
      : pkey_(std::move(pkey)), public_key_(public_key) {}

  std::shared_ptr<EVP_PKEY> pkey_;
  std::array<uint8_t, kEd25519PublicKeySize> public_key_;
};

std::array<uint8_t, 64> sha512(std::span<const uint8_t> bytes);

}  // namespace varn::token
