// Access keys, key ids and public-key texts.
//
// An access key is 33 bytes: the version 0x01, 31 random bytes and a CRC-8
// check byte over those 31, exchanged as 44 characters of standard Base64.
// Bytes 1-32 are the Ed25519 seed. The key id (0x01 and an 8-byte XOR fold
// of SHA-512(public key), 12 Base64 characters) names the key in token
// headers so that verifiers can pick the public key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn/base/src/result.h"
#include "varn/common/src/token/ed25519.h"
#include "varn/common/src/token/token_error.h"

namespace varn::token {

constexpr size_t kAccessKeySize = 33;
constexpr size_t kAccessKeyTextSize = 44;
constexpr size_t kKeyIdSize = 9;
constexpr size_t kKeyIdTextSize = 12;
constexpr size_t kPublicKeyTextSize = 43;
constexpr uint8_t kAccessKeyVersion = 0x01;
constexpr uint8_t kKeyIdVersion = 0x01;

// What signs tokens. A key parsed from an access key holds both members;
// without a key pair tokens are written unsigned (algorithm "none").
struct SigningKey {
  std::optional<std::string> key_id = std::nullopt;  // the key id text
  std::optional<Ed25519KeyPair> key_pair = std::nullopt;
};

// CRC-8/NRSC-5: polynomial 0x31, initial value 0xFF, not reflected, no
// final XOR ("123456789" gives 0xF7).
uint8_t crc8(std::span<const uint8_t> bytes);

// A new access key text (44 characters, always starting with "A").
// Fatal only if the process random source fails.
std::string generate_access_key();

// Parses an access key text into its signing key and key id. Errors:
// TokenError kBase64 when the text is not strict standard Base64 (any
// whitespace, a trailing newline included); kFormat when the bytes are not
// 33 long, the version is not 0x01 or the check byte is wrong.
Result<SigningKey, TokenError> parse_access_key(std::string_view text);

// 0x01 followed by the XOR of the eight 8-byte blocks of SHA-512(public_key).
std::array<uint8_t, kKeyIdSize> key_id_of(
    std::span<const uint8_t, kEd25519PublicKeySize> public_key);

// The key id in standard Base64 (12 characters, never "=").
std::string key_id_text(std::span<const uint8_t, kEd25519PublicKeySize> public_key);

// The public key in URL-safe Base64 without padding (43 characters).
std::string public_key_text(std::span<const uint8_t, kEd25519PublicKeySize> public_key);

}  // namespace varn::token
