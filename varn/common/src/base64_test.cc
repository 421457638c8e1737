/*
 * Checks both encoders and both strict decoders against the RFC 4648 vectors, round trips of
 * random and all-value bytes, and table-driven rejections with their exact error kind and offset.
 * It also checks that each byte string has exactly one accepted URL text, and the fixed error
 * wording. Each rejection table pairs an input with the whole DecodeError, so both the kind and
 * the offset are compared.
 */
#include "varn/common/src/base64.h"

#include <gtest/gtest.h>

#include <set>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/random.h"

namespace varn::base64 {
namespace {

using Kind = DecodeError::Kind;
using varn::testing::error_of;

// Copies the characters of a string into bytes, so text literals can serve as plain inputs.
std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_standard(bytes_of(c.plain)), c.standard);
    EXPECT_EQ(encode_url(bytes_of(c.plain)), c.url);
    auto standard = decode_standard(c.standard);
    // An ASSERT rather than an EXPECT, so that a failed decode is not dereferenced on the next
    // line.
    ASSERT_TRUE(standard) << c.standard << ": " << to_string(standard.error());
    EXPECT_EQ(*standard, bytes_of(c.plain));
    auto url = decode_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << to_string(url.error());
    EXPECT_EQ(*url, bytes_of(c.plain));
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  const std::vector<uint8_t> bytes = {0xFB, 0xFF, 0xBF};  // 111110 111111 111110 111111
  EXPECT_EQ(encode_standard(bytes), "+/+/");
  EXPECT_EQ(encode_url(bytes), "-_-_");
  auto standard = decode_standard("+/+/");
  ASSERT_RESULT_OK(standard);
  EXPECT_EQ(*standard, bytes);
  auto url = decode_url("-_-_");
  ASSERT_RESULT_OK(url);
  EXPECT_EQ(*url, bytes);
  // Offset 0 because the character scan runs before any length or padding check, and the first
  // character is already outside the other alphabet.
  EXPECT_EQ(error_of(decode_standard("-_-_")), (DecodeError{Kind::kInvalidByte, 0}));
  EXPECT_EQ(error_of(decode_url("+/+/")), (DecodeError{Kind::kInvalidByte, 0}));
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  for (size_t n = 0; n < 100; ++n) {
    std::vector<uint8_t> bytes(n);
    fill_random(bytes);
    std::string standard = encode_standard(bytes);
    std::string url = encode_url(bytes);
    ASSERT_EQ(standard.size(), (n + 2) / 3 * 4);
    // The unpadded length is ceil(4n / 3): n = 1 gives 2, n = 2 gives 3 and n = 3 gives 4.
    ASSERT_EQ(url.size(), (n * 4 + 2) / 3);
    auto from_standard = decode_standard(standard);
    ASSERT_RESULT_OK(from_standard);
    ASSERT_EQ(*from_standard, bytes);
    auto from_url = decode_url(url);
    ASSERT_RESULT_OK(from_url);
    ASSERT_EQ(*from_url, bytes);
  }
  // All 256 byte values in order produce every 6-bit value, so each character of both alphabets is
  // encoded and decoded at least once.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto all_standard = decode_standard(encode_standard(all));
  ASSERT_RESULT_OK(all_standard);
  EXPECT_EQ(*all_standard, all);
  auto all_url = decode_url(encode_url(all));
  ASSERT_RESULT_OK(all_url);
  EXPECT_EQ(*all_url, all);
}

TEST(Base64Test, StandardRejects) {
  struct Case {
    const char* text;
    DecodeError error;
  } cases[] = {
      {"Zm9v\n", {Kind::kInvalidByte, 4}},  // trailing newline
      {"Zm9v ", {Kind::kInvalidByte, 4}},
      {" Zm9v", {Kind::kInvalidByte, 0}},
      {"Zm\r\n9v", {Kind::kInvalidByte, 2}},
      {"Zm9v\t", {Kind::kInvalidByte, 4}},
      {"Zm_v", {Kind::kInvalidByte, 2}},      // URL-safe character
      {"Zg=a", {Kind::kInvalidByte, 3}},      // data after padding
      {"Zg==Zg==", {Kind::kInvalidByte, 4}},  // padding in the middle
      {"Zm8=\xff", {Kind::kInvalidByte, 4}},
      {"Zg", {Kind::kInvalidLength}},  // padding missing
      {"Zm8", {Kind::kInvalidLength}},
      {"Zm9vY", {Kind::kInvalidLength}},
      {"Zg=", {Kind::kInvalidLength}},    // padding short
      {"Zm9v=", {Kind::kInvalidLength}},  // padding surplus
      {"Zm9v====", {Kind::kInvalidPadding}},
      {"Z===", {Kind::kInvalidPadding}},
      {"====", {Kind::kInvalidPadding}},
      {"Zh==", {Kind::kInvalidLastSymbol, 1}},  // "f" with unused bits set
      {"Zm9=", {Kind::kInvalidLastSymbol, 2}},  // "fo" with unused bits set
      {"Zm8/Zm9=", {Kind::kInvalidLastSymbol, 6}},
  };
  for (const auto& c : cases) {
    auto result = decode_standard(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text << ": " << to_string(result.error());
  }
}

TEST(Base64Test, UrlRejects) {
  struct Case {
    const char* text;
    DecodeError error;
  } cases[] = {
      {"Zg==", {Kind::kInvalidPadding, 2}},  {"Zm8=", {Kind::kInvalidPadding, 3}},
      {"Zm9v\n", {Kind::kInvalidByte, 4}},   {"Zm.v", {Kind::kInvalidByte, 2}},
      {"Z", {Kind::kInvalidLength}},         {"Zm9vY", {Kind::kInvalidLength}},
      {"Zh", {Kind::kInvalidLastSymbol, 1}}, {"Zm9", {Kind::kInvalidLastSymbol, 2}},
  };
  for (const auto& c : cases) {
    auto result = decode_url(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text << ": " << to_string(result.error());
  }
}

TEST(Base64Test, EveryByteStringHasOneText) {
  // The last character of a 1-byte tail carries 4 unused bits, that of a
  // 2-byte tail 2: only the 64 >> 4 and 64 >> 2 characters with those bits
  // clear decode, and each to different bytes.
  struct Case {
    const char* prefix;
    size_t accepted;
  } cases[] = {{"Z", 4}, {"Zm", 16}, {"Zm9vZ", 4}};
  for (const auto& c : cases) {
    std::set<std::vector<uint8_t>> decodings;
    size_t accepted = 0;
    // A std::string is built so that the loop runs over the 64 characters and not over the
    // literal's terminating null.
    for (char last :
         std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")) {
      auto bytes = decode_url(std::string(c.prefix) + last);
      if (!bytes) continue;
      ++accepted;
      decodings.insert(*bytes);
      EXPECT_EQ(encode_url(*bytes), std::string(c.prefix) + last);
    }
    EXPECT_EQ(accepted, c.accepted) << c.prefix;
    // The set size equals the accepted count, which shows that no two accepted texts decode to the
    // same bytes.
    EXPECT_EQ(decodings.size(), c.accepted) << c.prefix;
  }
}

TEST(Base64Test, ErrorTexts) {
  EXPECT_EQ(to_string({Kind::kInvalidByte, 44}), "invalid character at offset 44");
  EXPECT_EQ(to_string({Kind::kInvalidLength}), "invalid length");
  EXPECT_EQ(to_string({Kind::kInvalidPadding}), "invalid padding");
  EXPECT_EQ(to_string({Kind::kInvalidLastSymbol, 1}),
            "non-zero unused bits in last character at offset 1");
}

}  // namespace
}  // namespace varn::base64
