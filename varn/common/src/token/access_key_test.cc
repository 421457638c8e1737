/*
 * Tests the CRC-8 check values, Ed25519 against fixed vectors, access keys with known key ids and
 * public keys, round trips of generated keys, refusal of changed or malformed keys, and the key id
 * fold.
 */
#include "varn/common/src/token/access_key.h"

#include <gtest/gtest.h>

#include <set>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/base64.h"
#include "varn/common/src/token/ed25519.h"

namespace varn::token {
namespace {

// Reads two hex digits at a time; an odd final digit is dropped, an empty string gives no bytes
// (the empty message case needs this), and std::stoi throws on a non-hex pair.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Views the characters as bytes without copying, so the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Crc8Test, Nrsc5CheckValues) {
  EXPECT_EQ(crc8(bytes_of("123456789")), 0xF7);
  EXPECT_EQ(crc8({}), 0xFF);  // no final XOR
  // One byte b gives the table entry for 0xFF ^ b: T[1] = 0x31, T[2] = 0x62.
  EXPECT_EQ(crc8(std::vector<uint8_t>{0xFE}), 0x31);
  EXPECT_EQ(crc8(std::vector<uint8_t>{0xFD}), 0x62);
  // 0xFF ^ 0xFF is 0, and the table entry for 0 is 0, as a zero byte shifted eight times never
  // carries.
  EXPECT_EQ(crc8(std::vector<uint8_t>{0xFF}), 0x00);
}

TEST(Ed25519Test, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto seed = from_hex(c.seed);
    // first<32>() gives a span of fixed extent 32 from the decoded seed.
    auto pair = Ed25519KeyPair::from_seed(std::span(seed).first<32>());
    auto public_key = from_hex(c.public_key);
    EXPECT_TRUE(std::equal(public_key.begin(), public_key.end(), pair.public_key().begin()));
    auto message = from_hex(c.message);
    auto signature = pair.sign(message);
    EXPECT_EQ(std::vector<uint8_t>(signature.begin(), signature.end()), from_hex(c.signature));
    EXPECT_TRUE(pair.verify(message, signature));
    // A single flipped bit in the signature and a signature cut to 63 bytes must both fail
    // verification.
    signature[10] ^= 1;
    EXPECT_FALSE(pair.verify(message, signature));
    EXPECT_FALSE(pair.verify(message, std::span(signature).first(63)));
  }
}

TEST(Ed25519Test, CopiesShareTheKey) {
  std::array<uint8_t, 32> seed{};
  auto copy = [&] {
    auto pair = Ed25519KeyPair::from_seed(seed);
    return Ed25519KeyPair(pair);
  }();  // the original is gone; the copy still signs
  EXPECT_TRUE(copy.verify(bytes_of("x"), copy.sign(bytes_of("x"))));
}

// Each case checks the key id twice: the one parse_access_key returns and the one recomputed from
// the parsed public key must both equal the expected text.
TEST(AccessKeyTest, KnownKeys) {
  // Access key texts with their key id and public key texts.
  struct Case {
    const char* access_key;
    const char* key_id;
    const char* public_key;
  } cases[] = {
      {"AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A", "AT+CK2av2JjL",
       "mK5lxLREJFU7WpZ86Pz_COOVfuWcONzDSZmQubBjkCo"},
      {"Af////////////////////////////////////////9f", "ATVCVPUIYFu3",
       "Y9K0MmhNx9R1qQCv_D7fmqECUfNZIsMSuDXQrA7saMI"},
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACj", "AUvPKw7tfVoe",
       "-C5ULAlCHG-M3TAT1YTrddPPc-tKEQtiRZoPx4VpJqg"},
  };
  for (const auto& c : cases) {
    auto key = parse_access_key(c.access_key);
    ASSERT_TRUE(key) << c.access_key << ": " << to_string(key.error());
    EXPECT_EQ(key->key_id, c.key_id);
    ASSERT_TRUE(key->key_pair);
    EXPECT_EQ(public_key_text(key->key_pair->public_key()), c.public_key);
    EXPECT_EQ(key_id_text(key->key_pair->public_key()), c.key_id);
  }
}

TEST(AccessKeyTest, GeneratedKeysParseBack) {
  std::set<std::string> keys, key_ids;
  // Each generated key must be 44 characters starting with "A" and must parse; the two sets then
  // require 1000 distinct texts and 1000 distinct key ids.
  for (int i = 0; i < 1000; ++i) {
    std::string text = generate_access_key();
    ASSERT_EQ(text.size(), kAccessKeyTextSize);
    ASSERT_EQ(text[0], 'A');
    auto key = parse_access_key(text);
    ASSERT_TRUE(key) << text;
    ASSERT_EQ(key->key_id->size(), kKeyIdTextSize);
    ASSERT_EQ(key->key_id->find('='), std::string::npos);
    std::string public_key = public_key_text(key->key_pair->public_key());
    ASSERT_EQ(public_key.size(), kPublicKeyTextSize);
    // URL-safe Base64 without padding contains none of "=", "+" or "/".
    ASSERT_EQ(public_key.find_first_of("=+/"), std::string::npos);
    // Parsing is a function of the text.
    auto again = parse_access_key(text);
    ASSERT_RESULT_OK(again);
    ASSERT_EQ(again->key_id, key->key_id);
    ASSERT_EQ(again->key_pair->public_key(), key->key_pair->public_key());
    keys.insert(text);
    key_ids.insert(*key->key_id);
  }
  EXPECT_EQ(keys.size(), 1000u);
  EXPECT_EQ(key_ids.size(), 1000u);
}

TEST(AccessKeyTest, EveryChangedByteIsRefused) {
  auto decoded = base64::decode_standard(generate_access_key());
  ASSERT_RESULT_OK(decoded);
  auto bytes = *decoded;
  // Byte 0 is left to the next test; a change to any of bytes 1-31 breaks the CRC and a change to
  // byte 32 alters the check byte itself, so every case must be kFormat. A change within one byte
  // is a burst of at most 8 bits, which an 8-bit CRC always detects.
  for (size_t i = 1; i < bytes.size(); ++i) {
    // The lowest bit, the highest bit and all bits of the byte.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto changed = bytes;
      changed[i] ^= flip;
      auto key = parse_access_key(base64::encode_standard(changed));
      ASSERT_FALSE(key) << "byte " << i;
      EXPECT_EQ(key.error().kind, TokenError::Kind::kFormat);
    }
  }
}

TEST(AccessKeyTest, VersionMustBeOneEvenWithAGoodCheckByte) {
  auto decoded = base64::decode_standard(generate_access_key());
  ASSERT_RESULT_OK(decoded);
  auto bytes = *decoded;
  bytes[0] = 0x02;  // the check byte does not cover the version
  auto key = parse_access_key(base64::encode_standard(bytes));
  ASSERT_FALSE(key);
  EXPECT_EQ(to_string(key.error()), "token is not formatted correctly");
}

TEST(AccessKeyTest, CheckByteIsPartOfTheSeed) {
  // Two keys that differ only in bytes 1-31 have different check bytes; the
  // pair below differs in the last seed byte alone, which must change the key.
  std::array<uint8_t, 32> seed{};
  auto a = Ed25519KeyPair::from_seed(seed);
  seed[31] = 1;
  auto b = Ed25519KeyPair::from_seed(seed);
  EXPECT_NE(a.public_key(), b.public_key());
  // And the parsed key is that of bytes 1-32.
  auto decoded = base64::decode_standard("AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A");
  ASSERT_RESULT_OK(decoded);
  auto bytes = *decoded;
  auto expected = Ed25519KeyPair::from_seed(std::span(bytes).subspan<1, 32>());
  auto key = parse_access_key("AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A");
  ASSERT_RESULT_OK(key);
  EXPECT_EQ(key->key_pair->public_key(), expected.public_key());
}

// Lengths that are not a multiple of 4 fail as invalid length and a stray newline, space or "-"
// (URL-safe only) fails as an invalid character at its offset; well-formed Base64 of the wrong
// byte count is kFormat instead, e.g. 48 characters give 36 bytes and 40 give 30.
TEST(AccessKeyTest, MalformedTexts) {
  const std::string good = "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A";
  struct Case {
    std::string text;
    TokenError::Kind kind;
    const char* message;
  } cases[] = {
      {good.substr(0, 43), TokenError::Kind::kBase64,
       "token contains invalid base64 encoding (invalid length)"},
      {good + "A", TokenError::Kind::kBase64,
       "token contains invalid base64 encoding (invalid length)"},
      {good + "\n", TokenError::Kind::kBase64,
       "token contains invalid base64 encoding (invalid character at offset 44)"},
      {" " + good, TokenError::Kind::kBase64,
       "token contains invalid base64 encoding (invalid character at offset 0)"},
      {"AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A"
       "AAAA",
       TokenError::Kind::kFormat, "token is not formatted correctly"},  // 36 bytes
      {good.substr(0, 40), TokenError::Kind::kFormat, "token is not formatted correctly"},
      {"", TokenError::Kind::kFormat, "token is not formatted correctly"},
      {"AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5B", TokenError::Kind::kFormat,
       "token is not formatted correctly"},  // check byte 0x41
      {"AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A=", TokenError::Kind::kBase64,
       "token contains invalid base64 encoding (invalid length)"},
      {"AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A====", TokenError::Kind::kBase64,
       "token contains invalid base64 encoding (invalid padding)"},
      {"AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5-", TokenError::Kind::kBase64,
       "token contains invalid base64 encoding (invalid character at offset 43)"},
  };
  // Both the kind and the exact message are checked, so any change in the error texts shows here.
  for (const auto& c : cases) {
    auto key = parse_access_key(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().kind, c.kind) << c.text;
    EXPECT_EQ(to_string(key.error()), c.message) << c.text;
  }
}

TEST(KeyIdTest, XorFoldOfSha512) {
  // SHA-512 of 32 zero bytes folded by hand: key id byte 1+i is the XOR of
  // digest bytes i, 8+i, ..., 56+i.
  std::array<uint8_t, 32> zeros{};
  auto digest = sha512(zeros);
  auto id = key_id_of(zeros);
  EXPECT_EQ(id[0], 0x01);
  for (int i = 0; i < 8; ++i) {
    uint8_t x = 0;
    // digest[8 * k + i] is byte i of the k-th 8-byte block.
    for (int k = 0; k < 8; ++k) x ^= digest[8 * k + i];
    EXPECT_EQ(id[1 + i], x) << i;
  }
  // The SHA-512 of the empty string, as a check on the digest itself.
  auto empty = sha512({});
  // Comparing with a fixed digest text keeps a wrong sha512 from passing the fold test by agreeing
  // with itself.
  EXPECT_EQ(
      base64::encode_url(empty),
      "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg_SpIdNs6c5H0NE8XYXysP-DGNKHfuwvY7kxvUdBeoGlODJ6-SfaPg");
}

}  // namespace
}  // namespace varn::token
