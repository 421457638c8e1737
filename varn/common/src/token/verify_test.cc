/*
 * Tests of verify_token: PyJWT and sign_token tokens pass every mode; a table maps damaged tokens
 * and modes to the first error kind; error texts carry their cause; the claims modes use the given
 * time; and many keys, fixed and generated, each accept their own tokens and reject changed ones.
 */
#include <gtest/gtest.h>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/base64.h"
#include "varn/common/src/token/testing/pyjwt_tokens.h"
#include "varn/common/src/token/token.h"

namespace varn::token {
namespace {

using Kind = TokenError::Kind;

constexpr char kAccessKey[] = "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A";
// The key id that parse_access_key gives for kAccessKey, as the headers signed with that key show.
constexpr char kKeyId[] = "AT+CK2av2JjL";
// A fixed now, passed to every claims check so that the results do not depend on the clock.
constexpr int64_t kNow = 1'700'000'000;

// Made by PyJWT 2.15 with the key above; its header carries "typ":"JWT" and
// the payload a claim we do not know ("extra").
constexpr char kPyJwtToken[] =
    "eyJhbGciOiJFZERTQSIsImtpZCI6IkFUK0NLMmF2MkpqTCIsInR5cCI6IkpXVCJ9."
    "eyJ1aWQiOiJ1c2VyLTEiLCJyaWQiOlsicm9vbS1hIiwicm9vbS1iIl0sImF1ZCI6InNmdSIsInN1YiI6ImNvbm5lY3Qi"
    "LCJleHAiOjE3MDAwMDM2MDAsIm5iZiI6MTY5OTk5OTAwMCwiYWRyIjoic2Z1LmV4YW1wbGUuY29tOjQ0MzMiLCJleHRy"
    "YSI6eyJuZXN0ZWQiOlsxLDIuNSxudWxsXX19."
    "1eW6mne7tJFBlsg4hjMc-T9buHimTOPCBYC04shfzIaeQ35wL0AmwSZg8Y8UD5g0CcEYiV6afkS6NOyHGgL3AA";
// PyJWT without a key id.
constexpr char kPyJwtTokenWithoutKid[] =
    "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9.eyJ1aWQiOiJ1IiwicmlkIjoiciJ9."
    "D3cD6bHldciHJtWPrEPG1m9QQvcXRkmXg0fB0b-c8QsNbiPdd_a9ft-_Vw-v5qqZi6d1Q81phJ1LE227VDO2Aw";

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string b64(std::string_view text) {
  return base64::encode_url(bytes_of(text));
}

// On a bad access key the test is marked failed and an empty key, with neither id nor pair, is
// returned so that callers still run.
SigningKey signing_key() {
  auto key = parse_access_key(kAccessKey);
  if (!key) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(key);
    return {};
  }
  return *key;
}

VerificationKeys keys() {
  return {{kKeyId, signing_key().key_pair}};
}

std::string sign(std::string_view payload) {
  return sign_token(signing_key(), bytes_of(payload));
}

// Replaces the character at `index` by another valid Base64url character
// that changes a used bit.
std::string changed_at(std::string token, size_t index) {
  // In the middle of a part every bit of a character is used, and 'A' (value 0) and 'Q' (value 16)
  // always differ from whatever was there, so the decoded bytes change.
  token[index] = token[index] == 'A' ? 'Q' : 'A';
  return token;
}

// Passing every mode shows that the extra header member and the unknown nested claim are ignored
// by both readers. claims_address_url takes port 4433 from "adr".
TEST(VerifyTokenTest, PyJwtTokenPassesEveryMode) {
  TokenValidation modes[] = {
      DecodeOnly{},
      ClaimsOnly{.audience = Audience::kSfu, .leeway = {}},
      SignatureOnly{.allow_unsigned = false, .keys = keys()},
      SignatureAndClaims{
          .audience = Audience::kSfu, .allow_unsigned = false, .leeway = {}, .keys = keys()},
  };
  for (const auto& mode : modes) {
    // exp lies 3600 after kNow and nbf 1000 before it, so both claims modes pass with zero leeway.
    auto decoded = verify_token(kPyJwtToken, mode, SignedDuration{kNow, 0});
    ASSERT_TRUE(decoded) << mode.index() << ": " << to_string(decoded.error());
    EXPECT_EQ(decoded->token, kPyJwtToken);
    EXPECT_EQ(decoded->key_id, kKeyId);
    const Claims& c = decoded->claims;
    EXPECT_EQ(c.uid, "user-1");
    EXPECT_EQ(c.rid, (OneOrMany<std::string>{std::vector<std::string>{"room-a", "room-b"}}));
    EXPECT_EQ(c.aud, OneOrMany<Audience>{Audience::kSfu});
    EXPECT_EQ(c.sub, OneOrMany<Subject>{Subject::kConnect});
    EXPECT_EQ(c.exp, 1'700'003'600);
    EXPECT_EQ(c.nbf, 1'699'999'000);
    EXPECT_EQ(c.adr, "sfu.example.com:4433");
    EXPECT_EQ(claims_address_url(c)->port, 4433);
  }
}

TEST(VerifyTokenTest, Table) {
  const std::string good = sign(R"({"uid":"u","rid":"r","aud":"sfu"})");
  const size_t last_dot = good.rfind('.');
  // With only a key id, sign_token writes alg "none" and an empty signature part. no_kid is signed
  // but carries no "kid".
  const std::string unsigned_token =
      sign_token({.key_id = kKeyId}, bytes_of(R"({"uid":"u","rid":"r"})"));
  const std::string no_kid =
      sign_token({.key_pair = signing_key().key_pair}, bytes_of(R"({"uid":"u","rid":"r"})"));
  const std::string header = b64(R"({"alg":"EdDSA","kid":"AT+CK2av2JjL"})");
  // The last of 86 characters holds 2 used and 4 unused bits: 'A' -> 'B'
  // flips an unused bit only.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string unused_bits = good;
  // A canonical encoder leaves those four bits zero, so the index of the last character is a
  // multiple of 16 and setting bit 0 always changes it: 'A' becomes 'B', 'Q' becomes 'R', 'g'
  // becomes 'h', 'w' becomes 'x'.
  unused_bits.back() = kAlphabet[kAlphabet.find(good.back()) | 1];

  const TokenValidation decode_only = DecodeOnly{};
  const TokenValidation signature = SignatureOnly{.keys = keys()};
  const TokenValidation signature_allow_unsigned =
      SignatureOnly{.allow_unsigned = true, .keys = keys()};
  const TokenValidation claims_gateway = ClaimsOnly{.audience = Audience::kGateway};
  // The key map is empty, so every key id is unknown.
  const TokenValidation no_keys = SignatureOnly{};
  const TokenValidation key_without_pair = SignatureOnly{.keys = {{kKeyId, std::nullopt}}};
  // Lookup is by id text only, so the right pair stored under an id one character off is still not
  // found.
  const TokenValidation other_key =
      SignatureOnly{.keys = {{"AT+CK2av2JjM", signing_key().key_pair}}};

  // Notes on some rows. Cutting two characters leaves 84, which decodes to exactly 63 bytes, so it
  // is a signature error and not a base64 one. The DecodeOnly rows pass with a broken signature
  // part because that part is only decoded in the signature modes. A payload character changed
  // five places after the first dot breaks the signature before the payload is read.
  struct Case {
    const char* name;
    std::string token;
    const TokenValidation& mode;
    // std::nullopt means the token must be accepted. Otherwise this is the kind of the first check
    // to fail.
    std::optional<Kind> error;
  } cases[] = {
      {"signed", good, signature, std::nullopt},
      {"payload changed", changed_at(good, good.find('.') + 5), signature, Kind::kInvalidSignature},
      {"signature changed", changed_at(good, last_dot + 10), signature, Kind::kInvalidSignature},
      {"signature unused bits", unused_bits, signature, Kind::kBase64},
      {"signature unused bits, decode only", unused_bits, decode_only, std::nullopt},
      {"signature cut", good.substr(0, good.size() - 2), signature, Kind::kInvalidSignature},
      {"signature empty", good.substr(0, last_dot + 1), signature, Kind::kInvalidSignature},
      {"signature not base64, decode only", good.substr(0, last_dot + 1) + "!!!", decode_only,
       std::nullopt},
      {"signature not base64", good.substr(0, last_dot + 1) + "!!!", signature, Kind::kBase64},
      {"unsigned", unsigned_token, signature, Kind::kUnsupportedAlgorithm},
      {"unsigned allowed", unsigned_token, signature_allow_unsigned, std::nullopt},
      {"unsigned with a signature part that is no base64", unsigned_token + "*",
       signature_allow_unsigned, Kind::kBase64},
      {"no kid", no_kid, signature, Kind::kUnknownKeyId},
      {"PyJWT without kid", kPyJwtTokenWithoutKid, signature, Kind::kUnknownKeyId},
      {"PyJWT without kid, decode only", kPyJwtTokenWithoutKid, decode_only, std::nullopt},
      {"no keys", good, no_keys, Kind::kUnknownKeyId},
      {"key without pair", good, key_without_pair, Kind::kUnknownKeyId},
      {"other key id", good, other_key, Kind::kUnknownKeyId},
      {"audience", good, claims_gateway, Kind::kInvalidAudience},
      {"no dot", "abc", decode_only, Kind::kFormat},
      {"one dot", header + "." + b64("{}"), decode_only, Kind::kFormat},
      {"empty", "", decode_only, Kind::kFormat},
      {"three dots", header + "." + b64("{}") + ".x." + "sig", decode_only, Kind::kBase64},
      {"header not base64", "e30=." + b64(R"({"uid":"u","rid":"r"})") + ".", decode_only,
       Kind::kBase64},
      {"header not json", b64("{") + "." + b64(R"({"uid":"u","rid":"r"})") + ".", decode_only,
       Kind::kJson},
      {"header without alg", b64(R"({"kid":"x"})") + "." + b64(R"({"uid":"u","rid":"r"})") + ".",
       decode_only, Kind::kJson},
      {"unknown alg", b64(R"({"alg":"HS256"})") + "." + b64(R"({"uid":"u","rid":"r"})") + ".",
       decode_only, Kind::kJson},
      {"payload not json", header + "." + b64("not json") + ".", decode_only, Kind::kJson},
      {"payload without rid", header + "." + b64(R"({"uid":"u"})") + ".", decode_only, Kind::kJson},
      // The signature is checked before the payload is read.
      {"bad payload, unknown key", header + ".*." + good.substr(last_dot + 1), no_keys,
       Kind::kUnknownKeyId},
      {"bad payload, decode only", header + ".*." + good.substr(last_dot + 1), decode_only,
       Kind::kBase64},
  };
  // Matching the exact kind also pins down which check runs first when several would fail.
  for (const auto& c : cases) {
    auto result = verify_token(c.token, c.mode, SignedDuration{kNow, 0});
    if (!c.error) {
      EXPECT_TRUE(result) << c.name << ": " << to_string(result.error());
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, *c.error) << c.name << ": " << to_string(result.error());
  }
}

TEST(VerifyTokenTest, ErrorTextsCarryTheCause) {
  std::string header = b64(R"({"alg":"EdDSA"})");
  // The payload lacks "uid", so read_claims fails, and its message, kept as the kJson detail,
  // names the field.
  auto no_uid = verify_token(header + "." + b64(R"({"rid":"r"})") + ".", DecodeOnly{});
  ASSERT_RESULT_FAILED(no_uid);
  // The reader's message, with the place it stopped at.
  EXPECT_TRUE(
      to_string(no_uid.error())
          .starts_with("token contains invalid json (missing field `uid` at line 1 column "))
      << to_string(no_uid.error());
  // The payload part carries '=' padding, which decode_url refuses. The decoder's error text is
  // placed inside the parentheses.
  auto bad_base64 = verify_token(header + ".e30=.", DecodeOnly{});
  ASSERT_RESULT_FAILED(bad_base64);
  EXPECT_EQ(to_string(bad_base64.error()),
            "token contains invalid base64 encoding (invalid padding)");
}

TEST(VerifyTokenTest, ClaimsModesUseTheGivenTime) {
  std::string token = sign(R"({"uid":"u","rid":"r","exp":1700000000,"nbf":1699999990})");
  TokenValidation claims = ClaimsOnly{.audience = Audience::kSfu};
  TokenValidation both = SignatureAndClaims{.keys = keys()};
  // With zero leeway: kNow - 11 is 1 s before nbf, so 1 s too early; kNow - 10 equals nbf and
  // passes; at kNow, now equals exp and counts as expired at a distance of zero, printed as P0D;
  // kNow + 30 is 30 s late. Distances are printed as ISO 8601 durations.
  struct Case {
    int64_t now;
    const char* error;
  } cases[] = {
      {kNow - 11, "token is not yet valid; PT1S too early"},
      {kNow - 10, nullptr},
      {kNow - 1, nullptr},
      {kNow, "token has expired; P0D too late"},
      {kNow + 30, "token has expired; PT30S too late"},
  };
  for (const auto& c : cases) {
    // Both claims modes must give the same text. The signature mode passes its signature check
    // first.
    for (const TokenValidation* mode : {&claims, &both}) {
      auto result = verify_token(token, *mode, SignedDuration{c.now, 0});
      if (c.error == nullptr) {
        EXPECT_TRUE(result) << c.now << ": " << to_string(result.error());
      } else {
        ASSERT_FALSE(result) << c.now;
        EXPECT_EQ(to_string(result.error()), c.error);
      }
    }
  }
  // Decoding alone ignores the times altogether.
  EXPECT_TRUE(verify_token(token, DecodeOnly{}, SignedDuration{kNow + 30, 0}));
}

// Each entry pairs an access key with a PyJWT token whose uid is "user-" followed by its index.
TEST(VerifyTokenTest, PyJwtTokensOfManyKeys) {
  // Every key verifies its own token in the strictest mode, and no other.
  const auto& tokens = testing::kPyJwtTokens;
  for (size_t i = 0; i < std::size(tokens); ++i) {
    auto key = parse_access_key(tokens[i].access_key);
    ASSERT_TRUE(key) << tokens[i].access_key;
    const TokenValidation mode =
        SignatureAndClaims{.audience = Audience::kSfu, .keys = {{*key->key_id, key->key_pair}}};
    auto decoded = verify_token(tokens[i].token, mode, SignedDuration{kNow, 0});
    ASSERT_TRUE(decoded) << i << ": " << to_string(decoded.error());
    EXPECT_EQ(decoded->claims.uid, "user-" + std::to_string(i));
    EXPECT_EQ(decoded->key_id, key->key_id);

    const std::string token = tokens[i].token;
    // Changes a character seven places into the payload part, which must fail the signature check
    // under the strict mode.
    auto changed =
        verify_token(changed_at(token, token.find('.') + 7), mode, SignedDuration{kNow, 0});
    ASSERT_FALSE(changed) << i;
    EXPECT_EQ(changed.error().kind, Kind::kInvalidSignature);

    // The next key under this key's id: the signature does not match.
    auto other = parse_access_key(tokens[(i + 1) % std::size(tokens)].access_key);
    ASSERT_RESULT_OK(other);
    const TokenValidation wrong_key = SignatureOnly{.keys = {{*key->key_id, other->key_pair}}};
    // No now is given and SignatureOnly checks no times, so the signature is the only check that
    // can fail.
    auto refused = verify_token(token, wrong_key);
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error().kind, Kind::kInvalidSignature);
  }
}

// generate_access_key gives a new key on each call. Each key must parse, verify its own token, and
// reject the token with one payload character changed.
TEST(VerifyTokenTest, ManyGeneratedKeys) {
  for (int i = 0; i < 200; ++i) {
    auto parsed = parse_access_key(generate_access_key());
    ASSERT_RESULT_OK(parsed);
    auto key = *parsed;
    std::string payload = R"({"uid":"user)" + std::to_string(i) + R"(","rid":"r"})";
    std::string token = sign_token(key, bytes_of(payload));
    VerificationKeys map = {{*key.key_id, key.key_pair}};
    auto decoded = verify_token(token, SignatureOnly{.keys = map});
    ASSERT_TRUE(decoded) << token;
    EXPECT_EQ(decoded->claims.uid, "user" + std::to_string(i));
    // Any failure counts here; the kind is not checked.
    EXPECT_FALSE(verify_token(changed_at(token, token.find('.') + 3), SignatureOnly{.keys = map}));
  }
}

}  // namespace
}  // namespace varn::token
