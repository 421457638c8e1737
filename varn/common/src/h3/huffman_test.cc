/*
 * Tests the Huffman coder against the encoded strings of RFC 7541 (appendix C), a round trip of
 * every byte value, malformed padding and EOS, and the buffer-size check. The local `encode`
 * helper sizes its buffer with huffman_encoded_size, so each encode also checks that the size
 * function and the encoder agree.
 */
#include "varn/common/src/h3/huffman.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/base/src/testing/result_assert.h"

namespace varn::h3 {
namespace {

using Bytes = std::vector<uint8_t>;

// Views the characters as unsigned bytes without copying. The view is valid only while `text` is
// alive.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The buffer gets exactly huffman_encoded_size bytes. On an error the helper records a failure and
// returns an empty vector, which the caller's comparison then also reports.
Bytes encode(std::span<const uint8_t> in) {
  Bytes out(huffman_encoded_size(in));
  auto written = huffman_encode(in, out);
  if (!written) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(written);
    return {};
  }
  EXPECT_EQ(*written, out.size());
  return out;
}

// RFC 7541, appendix C.4 and C.6.
TEST(HuffmanTest, RfcExamples) {
  struct Case {
    std::string text;
    Bytes code;
  };
  const Case cases[] = {
      {"www.example.com", {0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90, 0xf4, 0xff}},
      {"no-cache", {0xa8, 0xeb, 0x10, 0x64, 0x9c, 0xbf}},
      {"custom-key", {0x25, 0xa8, 0x49, 0xe9, 0x5b, 0xa9, 0x7d, 0x7f}},
      {"custom-value", {0x25, 0xa8, 0x49, 0xe9, 0x5b, 0xb8, 0xe8, 0xb4, 0xbf}},
      {"302", {0x64, 0x02}},
      {"private", {0xae, 0xc3, 0x77, 0x1a, 0x4b}},
      {"Mon, 21 Oct 2013 20:13:21 GMT",
       {0xd0, 0x7a, 0xbe, 0x94, 0x10, 0x54, 0xd4, 0x44, 0xa8, 0x20, 0x05,
        0x95, 0x04, 0x0b, 0x81, 0x66, 0xe0, 0x82, 0xa6, 0x2d, 0x1b, 0xff}},
      {"https://www.example.com",
       {0x9d, 0x29, 0xad, 0x17, 0x18, 0x63, 0xc7, 0x8f, 0x0b, 0x97, 0xc8, 0xe9, 0xae, 0x82, 0xae,
        0x43, 0xd3}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(as_bytes(c.text)), c.code);
    auto decoded = huffman_decode(c.code);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.text);
  }
}

TEST(HuffmanTest, EveryByteValueRoundTrips) {
  for (int value = 0; value < 256; ++value) {
    // Repeat counts of 1, 2, 3, 7 and 8 change the total bit count modulo 8, so each symbol ends
    // with several padding lengths.
    for (size_t repeat : {1, 2, 3, 7, 8}) {
      Bytes in(repeat, static_cast<uint8_t>(value));
      auto decoded = huffman_decode(encode(in));
      ASSERT_TRUE(decoded) << value;
      EXPECT_EQ(*decoded, std::string(in.begin(), in.end())) << value;
    }
  }
  Bytes all(256);
  // All byte values in descending order, in one string, checks that codes of every length follow
  // each other without a gap.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
  auto decoded = huffman_decode(encode(all));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::string(all.begin(), all.end()));
}

TEST(HuffmanTest, MalformedEndings) {
  struct Case {
    const char* name;
    Bytes code;
    HuffmanError error;
  };
  // 0x07 0xff in "padding of 8 ones" is '0' (00000), then 11 leftover from the first byte, then a
  // full byte of ones, so more than 7 bits remain.
  const Case cases[] = {
      // '0' is 00000 (5 bits); three padding bits must be ones.
      {"padding with a zero", {0x02}, HuffmanError::kPaddingNotOnes},
      {"padding all zeros", {0x00}, HuffmanError::kPaddingNotOnes},
      // A whole byte of ones after complete symbols is 8 padding bits.
      {"padding of 8 ones", {0x07, 0xff}, HuffmanError::kPaddingTooLong},
      {"only ones", {0xff}, HuffmanError::kPaddingTooLong},
      // 29 ones and a zero are symbol 22 (30 bits), then padding 00.
      {"29 ones", {0xff, 0xff, 0xff, 0xf8}, HuffmanError::kPaddingNotOnes},
      // EOS is 30 ones; here followed by two padding ones.
      {"EOS", {0xff, 0xff, 0xff, 0xff}, HuffmanError::kEos},
      {"EOS after a symbol", {0x07, 0xff, 0xff, 0xff, 0xff}, HuffmanError::kEos},
  };
  for (const auto& c : cases) {
    auto decoded = huffman_decode(c.code);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

TEST(HuffmanTest, EncoderRefusesSmallBuffer) {
  Bytes out(11);
  auto written = huffman_encode(as_bytes("www.example.com"), out);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EncodeError::kNoBuf);
}

}  // namespace
}  // namespace varn::h3
