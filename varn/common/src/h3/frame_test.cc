/*
 * Tests the single-frame codec. encode_h3_frame appends a frame's wire form to a byte vector, and
 * decode_h3_frame reads one frame through a BufferChain cursor, returning the frame or a
 * FrameError. A shared table of frames and wire bytes drives round-trip and truncation checks over
 * every chunking. Further tables pin decode errors, how many bytes each consumes, error texts, the
 * reserved type rule and the varint limit.
 */
#include "varn/common/src/h3/frame.h"

#include <gtest/gtest.h>

#include "varn/common/src/h3/testing/chunks.h"

namespace varn::h3 {

// gtest printers, so that failures show frames and errors readably.
void PrintTo(const Frame& frame, std::ostream* os) {
  *os << debug_string(frame);
}
void PrintTo(const FrameError& error, std::ostream* os) {
  *os << debug_string(error);
}

namespace {

using testing::Bytes;
using testing::chain_of;
using testing::Wire;

// Expected wire form of client_settings(), used by the SETTINGS case.
const Bytes kClientSettingsFrame = {
    0x04, 0x17, 0x08, 0x01, 0x33, 0x01, 0x80, 0xff, 0xd2, 0x77, 0x01, 0xab, 0x60,
    0x37, 0x42, 0x01, 0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x01,
};

// A HEADERS frame with :status set and one regular field, server: x.
HeadersFrame status_frame(std::string status) {
  HeadersFrame frame;
  frame.block.pseudo.status = std::move(status);
  frame.block.fields.append("server", "x");
  return frame;
}

struct CodecCase {
  const char* name;
  Frame frame;
  Bytes wire;
};

std::vector<CodecCase> codec_cases() {
  // HEADERS 404 is type 0x01, length 7, the 00 00 prefix, then 0xdb indexing :status 404, then
  // 0x5f 0x4d naming server by static index 15 + 0x4d = 92, then a value of length 1. The 0x7e
  // type is 0x1f * 3 + 0x21, written as the two-byte varint 0x40 0x7e. Session id 0x1234 becomes
  // 0x52 0x34.
  return {
      {"empty DATA", DataFrame{}, {0x00, 0x00}},
      {"DATA", DataFrame{{'a', 'b', 'c'}}, {0x00, 0x03, 'a', 'b', 'c'}},
      {"SETTINGS", client_settings(), kClientSettingsFrame},
      {"empty SETTINGS", Settings{}, {0x04, 0x00}},
      {"HEADERS", status_frame("404"),
       Wire() << std::initializer_list<uint8_t>{0x01, 0x07, 0x00, 0x00, 0xdb, 0x5f, 0x4d, 0x01}
              << "x"},
      {"reserved 0x21", ReservedFrame{0x21, {1, 2, 3}}, {0x21, 0x03, 1, 2, 3}},
      {"reserved 0x7e", ReservedFrame{0x1f * 3 + 0x21, {}}, {0x40, 0x7e, 0x00}},
      // 0x40 = 0x1f + 0x21 is reserved too.
      {"reserved 0x40", ReservedFrame{0x40, {1, 2, 3}}, {0x40, 0x40, 0x03, 1, 2, 3}},
      {"WebTransport stream 0", WebTransportBidiStreamFrame{0}, {0x40, 0x41, 0x00}},
      {"WebTransport stream 0x1234", WebTransportBidiStreamFrame{0x1234}, {0x40, 0x41, 0x52, 0x34}},
  };
}

TEST(FrameTest, EncodesAndDecodesTable) {
  for (const auto& c : codec_cases()) {
    SCOPED_TRACE(c.name);
    // The leading 0xee checks that encoding appends after existing bytes instead of overwriting
    // them.
    Bytes out{0xee};
    ASSERT_TRUE(encode_h3_frame(c.frame, out));
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.wire);

    // Decoding works for every chunking, and never reads past the frame.
    Bytes with_tail = testing::concat({c.wire, {0x99, 0x98}});
    // Two trailing bytes follow the frame; every chunk size must decode the same frame and consume
    // exactly the frame's bytes, leaving the tail unread.
    for (size_t chunk_size = 1; chunk_size <= with_tail.size(); ++chunk_size) {
      BufferChain chain = chain_of(with_tail, chunk_size);
      auto cursor = chain.cursor();
      auto decoded = decode_h3_frame(cursor);
      ASSERT_TRUE(decoded) << chunk_size << ": " << to_string(decoded.error());
      EXPECT_EQ(*decoded, c.frame) << chunk_size;
      EXPECT_EQ(cursor.consumed(), c.wire.size()) << chunk_size;
    }
  }
}

TEST(FrameTest, EveryTruncatedPrefixIsIncomplete) {
  for (const auto& c : codec_cases()) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n < c.wire.size(); ++n) {
      // Every strict prefix, split into two-byte chunks, must fail with Incomplete, and the chain
      // must still hold all n bytes afterwards, so a failed decode consumes nothing.
      BufferChain chain = chain_of(Bytes(c.wire.begin(), c.wire.begin() + n), 2);
      auto cursor = chain.cursor();
      auto decoded = decode_h3_frame(cursor);
      ASSERT_FALSE(decoded) << n;
      const auto* incomplete = std::get_if<Incomplete>(&decoded.error());
      ASSERT_NE(incomplete, nullptr) << n << ": " << debug_string(decoded.error());
      // Asking for more is always progress and never beyond the frame.
      EXPECT_GT(incomplete->needed, n);
      EXPECT_LE(incomplete->needed, c.wire.size());
      EXPECT_EQ(chain.remaining(), n);
    }
  }
}

TEST(FrameTest, DecodeOutcomesTable) {
  struct Case {
    const char* name;
    Bytes wire;
    FrameError error;
    size_t consumed;  // checked for errors other than Incomplete
  };
  // Input comes in chunks of 3 bytes. Incomplete counts the whole frame: length 0x0a needs 2 + 10
  // = 12 bytes. Other errors consume the whole frame; for example, type 0x80 (0x80 - 0x21 = 0x5f,
  // not a multiple of 0x1f) is unknown and consumes its 6 bytes, leaving 0xff. The one-byte
  // HEADERS payload is shorter than the two-byte section prefix, hence UnexpectedEnd.
  const Case cases[] = {
      {"nothing", {}, Incomplete{1}, 0},
      {"type only", {0x00}, Incomplete{2}, 0},
      {"type cut", {0x40}, Incomplete{2}, 0},
      {"length cut", {0x00, 0x40}, Incomplete{3}, 0},
      {"session id cut", {0x40, 0x41, 0x80}, Incomplete{4}, 0},
      {"DATA of 10 with 4 buffered", {0x00, 0x0a, 1, 2, 3, 4}, Incomplete{12}, 0},
      {"two-byte length", {0x00, 0x41, 0x00}, Incomplete{3 + 0x100}, 0},
      {"GOAWAY", {0x07, 0x01, 0x00}, UnknownFrame{0x07}, 3},
      {"type 0x80 is not reserved", {0x40, 0x80, 0x03, 1, 2, 3, 0xff}, UnknownFrame{0x80}, 6},
      {"PUSH_PROMISE", {0x05, 0x00}, UnknownFrame{0x05}, 2},
      {"CANCEL_PUSH", {0x03, 0x01, 0x00}, UnknownFrame{0x03}, 3},
      {"MAX_PUSH_ID", {0x0d, 0x01, 0x00}, UnknownFrame{0x0d}, 3},
      {"type 0x02", {0x02, 0x00}, UnknownFrame{0x02}, 2},
      {"truncated SETTINGS pair", {0x04, 0x03, 0x33, 0x01, 0x08}, SettingsError::invalid(), 5},
      {"repeated setting", {0x04, 0x04, 0x33, 0x01, 0x33, 0x01}, SettingsError::repeated(0x33), 6},
      {"bad header block", {0x01, 0x01, 0x00}, HeaderError(HeaderError::Kind::kUnexpectedEnd), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferChain chain = chain_of(c.wire, 3);
    auto cursor = chain.cursor();
    auto decoded = decode_h3_frame(cursor);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error) << debug_string(decoded.error());
    if (!std::holds_alternative<Incomplete>(c.error)) {
      EXPECT_EQ(cursor.consumed(), c.consumed);
    }
  }
}

TEST(FrameTest, ErrorTexts) {
  // to_string prints types in hex with at least two digits (0x00, 0x07, 0x1234); debug_string
  // prints numbers in decimal, so the repeated setting 0x33 shows as 51.
  const std::pair<FrameError, std::string_view> cases[] = {
      {SettingsError::invalid(), "failed parsing settings(invalid format)"},
      {SettingsError::repeated(0x33), "failed parsing settings(0x33 was repeated)"},
      {HeaderError(HeaderError::Kind::kMalformed), "failed parsing headers(malformed)"},
      {Incomplete{12}, "not enough data in buffer"},
      {UnknownFrame{0x07}, "unknown frame of type 0x07"},
      {UnknownFrame{0x21}, "unknown frame of type 0x21"},
      {UnknownFrame{0x1234}, "unknown frame of type 0x1234"},
      {UnknownFrame{0}, "unknown frame of type 0x00"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
  EXPECT_EQ(debug_string(FrameError{Incomplete{12}}), "Incomplete(12)");
  EXPECT_EQ(debug_string(FrameError{SettingsError::repeated(0x33)}), "Settings(Repeated(51))");
  EXPECT_EQ(debug_string(FrameError{UnknownFrame{7}}), "UnknownFrame(7)");
  EXPECT_EQ(debug_string(Frame{WebTransportBidiStreamFrame{3}}), "WebTransportBidiStream(3)");
  EXPECT_EQ(debug_string(Frame{ReservedFrame{0x21, {1}}}), "Reserved(0x21, 1 bytes)");
}

TEST(FrameTest, ReservedTypes) {
  // Reserved types are 0x21 + 0x1f * N: 0x40 and 0x5f are N = 1 and N = 2, while 0x20, 0x22 and
  // the small types are not. 0x41, the WebTransport type, is checked next to 0x40.
  for (uint64_t type :
       {uint64_t{0x21}, uint64_t{0x40}, uint64_t{0x5f}, uint64_t{0x1f * 1000 + 0x21},
        uint64_t{0x00}, uint64_t{0x02}, uint64_t{0x20}, uint64_t{0x22}}) {
    bool expected = type >= 0x21 && (type - 0x21) % 0x1f == 0;
    EXPECT_EQ(is_reserved_frame_type(type), expected) << type;
  }
  EXPECT_TRUE(is_reserved_frame_type(0x40));
  EXPECT_FALSE(is_reserved_frame_type(0x41));
}

TEST(FrameTest, EncoderRefusesValuesOfTwoToThe62) {
  // Each frame holds a value one above kMaxVarint; encoding must fail with kVarintTooLarge and
  // leave out exactly as it was, with no partial frame.
  const Frame frames[] = {
      ReservedFrame{kMaxVarint + 1, {}},
      WebTransportBidiStreamFrame{kMaxVarint + 1},
      [] {
        Settings s;
        s.h3_datagram = kMaxVarint + 1;
        return Frame{s};
      }(),
  };
  for (const auto& frame : frames) {
    Bytes out{0x01};
    auto encoded = encode_h3_frame(frame, out);
    ASSERT_FALSE(encoded) << debug_string(frame);
    EXPECT_EQ(encoded.error(), EncodeError::kVarintTooLarge);
    EXPECT_EQ(out, Bytes{0x01});
  }
  Bytes out;
  // kMaxVarint itself encodes: two type bytes (0x40 0x41) plus an eight-byte session id.
  EXPECT_TRUE(encode_h3_frame(WebTransportBidiStreamFrame{kMaxVarint}, out));
  EXPECT_EQ(out.size(), 2u + 8u);
}

}  // namespace
}  // namespace varn::h3
