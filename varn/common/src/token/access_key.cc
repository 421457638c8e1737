/*
 * Builds and parses access keys (version, random seed bytes, CRC-8 check byte, Base64) and derives
 * key ids by folding SHA-512 of the Ed25519 public key made from bytes 1-32.
 */
#include "varn/common/src/token/access_key.h"

#include <vector>

#include "varn/common/src/base64.h"
#include "varn/common/src/random.h"
#include "varn/common/src/wipe_on_exit.h"

namespace varn::token {
namespace {

// Each entry is its index shifted eight times, XORing 0x31 whenever a set top bit falls out: 2
// reaches 0x80 after six steps, then 0x31, then 0x62.
constexpr std::array<uint8_t, 256> make_crc8_table() {
  constexpr uint8_t kPolynomial = 0x31;
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ kPolynomial : crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc8Table = make_crc8_table();

}  // namespace

// Starts at 0xFF with one table lookup per byte; an empty span returns 0xFF.
uint8_t crc8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0xFF;
  for (uint8_t b : bytes) crc = kCrc8Table[crc ^ b];
  return crc;
}

std::string generate_access_key() {
  std::array<uint8_t, kAccessKeySize> key;
  WipeOnExit wipe(key);
  key[0] = kAccessKeyVersion;
  fill_random(std::span(key).subspan(1, 31));
  // The check byte covers bytes 1-31 only, not the version, and is also the last seed byte.
  key[32] = crc8(std::span(key).subspan(1, 31));
  return base64::encode_standard(key);
}

Result<SigningKey, TokenError> parse_access_key(std::string_view text) {
  auto decoded = base64::decode_standard(text);
  if (!decoded) return Fail(TokenError::base64(decoded.error()));
  std::vector<uint8_t>& key = *decoded;
  WipeOnExit wipe(key);
  // The size test comes first so that indexes 0 and 32 exist; an empty text decodes to no bytes
  // and is refused here.
  if (key.size() != kAccessKeySize || key[0] != kAccessKeyVersion ||
      crc8(std::span(key).subspan(1, 31)) != key[32]) {
    return Fail(TokenError::of(TokenError::Kind::kFormat));
  }
  auto key_pair = Ed25519KeyPair::from_seed(std::span(key).subspan<1, kEd25519SeedSize>());
  std::string key_id = key_id_text(key_pair.public_key());
  return SigningKey{.key_id = std::move(key_id), .key_pair = std::move(key_pair)};
}

std::array<uint8_t, kKeyIdSize> key_id_of(
    std::span<const uint8_t, kEd25519PublicKeySize> public_key) {
  auto digest = sha512(public_key);
  std::array<uint8_t, kKeyIdSize> id{};
  id[0] = kKeyIdVersion;
  // SHA-512 gives 64 bytes; byte i lands in id[1 + i % 8], so bytes 1, 9, ..., 57 all fold into
  // id[2].
  for (size_t i = 0; i < digest.size(); ++i) id[1 + i % 8] ^= digest[i];
  return id;
}

std::string key_id_text(std::span<const uint8_t, kEd25519PublicKeySize> public_key) {
  return base64::encode_standard(key_id_of(public_key));
}

std::string public_key_text(std::span<const uint8_t, kEd25519PublicKeySize> public_key) {
  return base64::encode_url(public_key);
}

}  // namespace varn::token
