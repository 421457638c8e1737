// The sending side: the own key and counters, and the sealed frames of the
// own user data and messages.
//
// Every frame ends in the sealed payload:
//
//   counter     MessagePack uint, shortest form (the nonce's counter)
//   bin header  MessagePack bin header for L + 16
//   ciphertext  L bytes of AES-256-GCM
//   tag         16 bytes
//
// authenticated together with every frame byte before the ciphertext. A
// message frame is the cipher marker, 0x92 (array of 2) and the payload; a
// user-data frame is the marker, 0x93 (array of 3), the salt as bin 8 and the
// payload, so peers learn the sender's key from its user data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oru/src/crypto/crypto_error.h"
#include "oru/src/crypto/keys.h"
#include "oru/src/crypto/utils.h"

namespace oru::crypto {

// Largest overhead a frame adds to its plaintext.
inline constexpr size_t kMessageFrameOverhead = 35;   // 8 + 1 + 5 + 5 + 16
inline constexpr size_t kUserDataFrameOverhead = 69;  // 8 + 1 + 2 + 32 + 5 + 5 + 16

// The own sending key. Made fresh (with a new random salt) when a cipher is
// bound, rotated or given a new password, so its counters start at 0 and the
// first payload of each purpose carries counter 1.
struct OwnEncryptor {
  std::array<uint8_t, kSaltSize> salt;
  AesGcm aead;
  uint64_t packets = 0;                            // payloads sealed
  uint64_t bytes = 0;                              // their sealed lengths (ciphertext + tag)
  std::array<uint32_t, kPurposeCount> counters{};  // last counter used per purpose
};

// An encryptor with a fresh salt from the system's random source.
// Errors: kRandomUnavailable when no random bytes can be had.
CryptoResult<OwnEncryptor> new_own_encryptor(const SecretKey& master);

// The encryptor of a given salt (known-answer tests, and the core of
// new_own_encryptor).
OwnEncryptor own_encryptor_with_salt(const SecretKey& master,
                                     std::span<const uint8_t, kSaltSize> salt);

// None without a master key, else new_own_encryptor's result.
CryptoResult<std::optional<OwnEncryptor>> own_encryptor_for(const MasterKey& master);

// Appends the sealed payload of `plaintext` to `out`, whose bytes from
// `frame_start` on are the frame written so far (the associated data).
// Takes the purpose's next counter; a counter is used up even when sealing
// then fails. Errors: kCounterExhausted when the counter has reached
// 2^32 - 1 (nothing is taken or written); kInvalidFormat when L + 16 does
// not fit a bin 32 length; kAuthenticationFailed when libcrypto refuses.
CryptoResult<void> seal_payload(OwnEncryptor& encryptor, std::vector<uint8_t>& out,
                                size_t frame_start, std::span<const uint8_t> plaintext,
                                CryptoPurpose purpose);

// The message frame of `plaintext`, or the plaintext unchanged without an
// encryptor (no password). Errors: seal_payload's.
CryptoResult<std::vector<uint8_t>> seal_message(std::optional<OwnEncryptor>& encryptor,
                                                std::span<const uint8_t> plaintext);

// The user-data frame of `plaintext`, or the plaintext unchanged without an
// encryptor. Errors: seal_payload's.
CryptoResult<std::vector<uint8_t>> seal_user_data(std::optional<OwnEncryptor>& encryptor,
                                                  std::span<const uint8_t> plaintext);

}  // namespace oru::crypto
