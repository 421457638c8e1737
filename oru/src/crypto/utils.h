// Building blocks of the end-to-end cipher: the frame constants, the
// purposes with their nonces, secret key bytes that wipe themselves, and
// thin wrappers over libcrypto's AES-256-GCM, SHA-256 and random
// source.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace oru::crypto {

// Opens every sealed user-data and message frame: "KAVO", 0x01, "Jup".
inline constexpr std::array<uint8_t, 8> kCipherMarker = {0x4B, 0x41, 0x56, 0x4F,
                                                         0x01, 0x4A, 0x75, 0x70};
// Marks a sealed datagram body: the letters "KAVO" read as a big-endian u32.
inline constexpr uint32_t kDatagramMarker = 0x4B41564F;

inline constexpr size_t kKeySize = 32;    // AES-256
inline constexpr size_t kSaltSize = 32;   // own salts; peers' salts may be of any length
inline constexpr size_t kNonceSize = 12;  // AES-GCM's recommended IV size (SP 800-38D)
inline constexpr size_t kTagSize = 16;

// What a sealed payload carries. Selects the sender's counter, byte 5 of the
// nonce and the receiver's replay window.
enum class CryptoPurpose : uint8_t { kDatagram = 0, kUserData = 1, kMessage = 2 };
inline constexpr size_t kPurposeCount = 3;

inline constexpr size_t index_of(CryptoPurpose purpose) {
  return static_cast<size_t>(purpose);
}

// Flags kept by the receiver's replay window of each purpose: datagrams may
// arrive out of order, user data and messages must arrive in order.
inline constexpr size_t replay_window_capacity(CryptoPurpose purpose) {
  return purpose == CryptoPurpose::kDatagram ? 32 : 0;
}

// The counter little-endian in bytes 0-3, purpose + 1 in byte 5, zeros
// elsewhere.
std::array<uint8_t, kNonceSize> make_nonce(uint32_t counter, CryptoPurpose purpose);

// True when `frame` starts with the cipher marker.
bool is_marked(std::span<const uint8_t> frame);

// 32 secret bytes, wiped when destroyed. Moves and copies are explicit, so
// no stray copy of a key outlives its owner unwiped.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  std::span<uint8_t, kKeySize> bytes() { return bytes_; }
  std::span<const uint8_t, kKeySize> bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// Constant-time equality of two byte strings of the same length; strings of
// different lengths are unequal.
bool equal_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

inline constexpr size_t kSha256Size = 32;

// SHA-256 of `bytes` (any length, possibly empty).
std::array<uint8_t, kSha256Size> sha256(std::span<const uint8_t> bytes);

// Fills `out` from the operating system's secure random source; false when
// no random bytes can be had.
[[nodiscard]] bool fill_random(std::span<uint8_t> out);

// AES-256-GCM under one key with 12-byte nonces and 16-byte tags. Holds one
// libcrypto context with the key schedule, re-armed with a fresh nonce per
// call. Not thread-safe: callers serialise (the binding mutex does).
class AesGcm {
 public:
  explicit AesGcm(const SecretKey& key);

  // Encrypts `data` in place, authenticating `aad` with it, and writes the
  // tag. False when libcrypto refuses to seal.
  [[nodiscard]] bool seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                          std::span<uint8_t> data, std::span<uint8_t, kTagSize> tag);

  // Decrypts `ciphertext` into `out` (same size; may be the same bytes) and
  // verifies the tag over `aad` and the ciphertext. False on a wrong tag,
  // after which `out` has been wiped.
  [[nodiscard]] bool open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> ciphertext,
                          std::span<const uint8_t, kTagSize> tag, std::span<uint8_t> out);

 private:
  struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  // Feeds `in` through the context in pieces libcrypto's int lengths take.
  bool update(const uint8_t* in, size_t size, uint8_t* out);

  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx_;
};

}  // namespace oru::crypto
