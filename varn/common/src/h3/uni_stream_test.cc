/*
 * Tests the head of unidirectional streams: decoding of known and unknown types in one-, two- and
 * four-byte forms with every truncation, the fixed two-byte type of outgoing WebTransport heads,
 * and the action chosen for each type with and without an earlier control stream.
 */
#include "varn/common/src/h3/uni_stream.h"

#include <gtest/gtest.h>

#include "varn/common/src/h3/testing/chunks.h"

namespace varn::h3 {
namespace {

using testing::Bytes;

TEST(UniStreamTest, DecodesHeadersAndEveryTruncation) {
  struct Case {
    Bytes wire;  // the head, followed in the test by stream data
    UniStreamHeader header;
  };
  const Case cases[] = {
      {{0x00}, {kStreamTypeControl, std::nullopt}},
      {{0x02}, {kStreamTypeQpackEncoder, std::nullopt}},
      {{0x40, 0x03}, {kStreamTypeQpackDecoder, std::nullopt}},
      {{0x40, 0x54, 0x00}, {kStreamTypeWebTransport, 0}},
      {{0x40, 0x54, 0x80, 0x00, 0x01, 0x00}, {kStreamTypeWebTransport, 256}},
      {{0x80, 0x00, 0x00, 0x21}, {0x21, std::nullopt}},
  };
  for (const auto& c : cases) {
    // The trailing 0xaa 0xbb bytes check that consumed stops at the end of the head.
    Bytes stream = testing::concat({c.wire, {0xaa, 0xbb}});
    auto decoded = decode_uni_stream_header(stream);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, c.header);
    EXPECT_EQ(decoded->consumed, c.wire.size());
    for (size_t n = 0; n < c.wire.size(); ++n) {
      auto cut = decode_uni_stream_header(std::span(c.wire).first(n));
      ASSERT_FALSE(cut) << n;
      // needed must exceed what was given and never the full head. Example: with 40 54 80 00 01 00
      // cut to 3 bytes, needed is 6.
      EXPECT_GT(cut.error().needed, n);
      EXPECT_LE(cut.error().needed, c.wire.size());
    }
  }
}

TEST(UniStreamTest, WebTransportHeadUsesTheTwoByteType) {
  Bytes out;
  ASSERT_TRUE(encode_webtransport_uni_stream_header(0, out));
  EXPECT_EQ(out, (Bytes{0x40, 0x54, 0x00}));
  out.clear();
  ASSERT_TRUE(encode_webtransport_uni_stream_header(0x1234, out));
  // 0x1234 is 64 or more, so it takes two bytes: 0x40 | 0x12 = 0x52, then 0x34.
  EXPECT_EQ(out, (Bytes{0x40, 0x54, 0x52, 0x34}));
  out.clear();
  // The refusal leaves the vector empty.
  EXPECT_FALSE(encode_webtransport_uni_stream_header(kMaxVarint + 1, out));
  EXPECT_TRUE(out.empty());
}

TEST(UniStreamTest, ActionByType) {
  struct Case {
    uint64_t type;
    bool control_seen;
    UniStreamAction action;
  };
  // 0x01 is push and 0x21 and 0x41 are unknown, so all three are stopped; control_seen matters
  // only for type 0x00.
  const Case cases[] = {
      {0x00, false, UniStreamAction::kReadControl}, {0x00, true, UniStreamAction::kCloseConnection},
      {0x01, false, UniStreamAction::kStopSending}, {0x02, true, UniStreamAction::kHoldOpen},
      {0x03, false, UniStreamAction::kHoldOpen},    {0x54, true, UniStreamAction::kWebTransport},
      {0x21, false, UniStreamAction::kStopSending}, {0x41, false, UniStreamAction::kStopSending},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uni_stream_action(c.type, c.control_seen), c.action) << c.type;
  }
}

}  // namespace
}  // namespace varn::h3
