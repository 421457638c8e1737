/*
 * Tests of sign_token: fixed expected tokens, the decoded header and payload for each mix of key
 * id and key pair, a check that its own signature verifies, and use of one key from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/base64.h"
#include "varn/common/src/token/token.h"

namespace varn::token {
namespace {

constexpr char kAccessKey[] = "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A";

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// On bad base64url this records a test failure and returns an empty string, so the comparisons
// that follow fail instead of crashing.
std::string decoded(std::string_view part) {
  auto bytes = base64::decode_url(part);
  EXPECT_TRUE(bytes) << part;
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// Splits at every dot and keeps empty parts. An unsigned token such as "h.p." therefore still
// gives three parts, the last one empty.
std::vector<std::string> parts_of(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

TEST(SignTokenTest, KnownTokens) {
  // Signatures computed with an independent Ed25519 implementation.
  auto parsed = parse_access_key(kAccessKey);
  ASSERT_RESULT_OK(parsed);
  auto key = *parsed;
  struct Case {
    const char* payload;
    const char* token;
  } cases[] = {
      {R"({"uid":"u","rid":"r"})",
       "eyJhbGciOiJFZERTQSIsImtpZCI6IkFUK0NLMmF2MkpqTCJ9.eyJ1aWQiOiJ1IiwicmlkIjoiciJ9."
       "zOKUCB1ESSRR0cdzSmbx5q1p9KZ9FuVLEpIMX4Z1qPkN0-CbA0D9uoRumk6HmJtqp8CaF2wJJaF5zYOjUeemDQ"},
      {"",
       "eyJhbGciOiJFZERTQSIsImtpZCI6IkFUK0NLMmF2MkpqTCJ9.."
       "U1_is7wXWLJkWuw0RynaRqomvtbkKQM6SJemo0LVF138RVKHtpieOWiqACXEf-3gUHn9rwLmOY-BaP5EsKx9Dw"},
  };
  // The empty payload gives an empty middle part, hence the two dots in a row in its expected
  // token.
  for (const auto& c : cases) EXPECT_EQ(sign_token(key, bytes_of(c.payload)), c.token);
}

TEST(SignTokenTest, HeaderAndPayloadParts) {
  auto parsed = parse_access_key(kAccessKey);
  ASSERT_RESULT_OK(parsed);
  auto key = *parsed;
  // The zero byte shows that the payload is encoded as raw bytes and is neither read as text nor
  // checked as JSON.
  std::array<uint8_t, 3> binary = {'a', 0, 'b'};
  struct Case {
    SigningKey key;
    std::span<const uint8_t> payload;
    const char* header;
    // 86 is the unpadded base64url length of a 64-byte signature: 512 bits divided by 6 rounds up
    // to 86 characters. The size is 0 when there is no key pair.
    size_t signature_size;
  } cases[] = {
      {key, bytes_of("not json at all"), R"({"alg":"EdDSA","kid":"AT+CK2av2JjL"})", 86},
      {key, binary, R"({"alg":"EdDSA","kid":"AT+CK2av2JjL"})", 86},
      {{.key_id = std::nullopt, .key_pair = key.key_pair},
       bytes_of("{}"),
       R"({"alg":"EdDSA"})",
       86},
      {{.key_id = "AT+CK2av2JjL"}, bytes_of("{}"), R"({"alg":"none","kid":"AT+CK2av2JjL"})", 0},
      {{}, bytes_of("{}"), R"({"alg":"none"})", 0},
      {{.key_id = "a\"b\\c\n\x01"}, bytes_of(""), R"({"alg":"none","kid":"a\"b\\c\n\u0001"})", 0},
  };
  for (const auto& c : cases) {
    std::string token = sign_token(c.key, c.payload);
    auto parts = parts_of(token);
    ASSERT_EQ(parts.size(), 3u) << token;
    EXPECT_EQ(decoded(parts[0]), c.header);
    EXPECT_EQ(decoded(parts[1]),
              std::string(reinterpret_cast<const char*>(c.payload.data()), c.payload.size()));
    EXPECT_EQ(parts[2].size(), c.signature_size) << token;
  }
}

TEST(SignTokenTest, SignatureCoversHeaderAndPayloadText) {
  auto parsed = parse_access_key(kAccessKey);
  ASSERT_RESULT_OK(parsed);
  auto key = *parsed;
  std::string token = sign_token(key, bytes_of(R"({"uid":"x"})"));
  // The signed text is everything before the last dot: the two parts as encoded in the token, not
  // the decoded header and payload.
  size_t last_dot = token.rfind('.');
  auto signature = base64::decode_url(token.substr(last_dot + 1));
  ASSERT_RESULT_OK(signature);
  EXPECT_TRUE(
      key.key_pair->verify(bytes_of(std::string_view(token).substr(0, last_dot)), *signature));
  EXPECT_EQ(sign_token(key, bytes_of(R"({"uid":"x"})")), token);  // deterministic
}

TEST(SignTokenTest, OneKeySignsOnManyThreads) {
  // Copies of a key share one libcrypto key object; signing must not touch
  // shared mutable state.
  auto parsed = parse_access_key(kAccessKey);
  ASSERT_RESULT_OK(parsed);
  const SigningKey key = *parsed;
  const std::string expected = sign_token(key, bytes_of(R"({"uid":"u","rid":"r"})"));
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and the vector needs no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy and alternates between it and the shared original, so
    // shared and copied handles to one libcrypto key are both used concurrently.
    threads.emplace_back([&, t, copy = key] {
      for (int i = 0; i < 200; ++i) {
        const SigningKey& use = i % 2 ? key : copy;
        if (sign_token(use, bytes_of(R"({"uid":"u","rid":"r"})")) != expected) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace varn::token
