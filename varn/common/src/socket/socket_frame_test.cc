/*
 * Tests that lengths encode in their smallest MessagePack form and data passes unchanged. Tests
 * that every unsigned and signed integer form decodes as a length, and that a cut-short length
 * asks for more without consuming. Tests that negative or non-integer markers fail with that byte
 * and its message. Tests that data is handed on across calls without crossing a message's end, and
 * that an encoded stream splits back into the same messages at any chunk size.
 */
#include "varn/common/src/socket/socket_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace varn {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = SocketFrameDecode::Kind;
using F = ValueReadFailure;

const Bytes kFiveBytes = {'h', 'e', 'l', 'l', 'o'};

// 127 still fits in one byte, while 128 needs a marker plus one byte; 300 is written as the two
// big-endian bytes 0x01 0x2C after its marker, since 0x012C is 300.
TEST(EncodeSocketFrame, WritesLengthsInTheirSmallestFormAndDataAsIs) {
  const struct {
    SocketFrame frame;
    Bytes bytes;
  } cases[] = {
      {SocketFrameLength{0}, {0x00}},
      {SocketFrameLength{5}, {0x05}},
      {SocketFrameLength{127}, {0x7F}},
      {SocketFrameLength{128}, {0xCC, 0x80}},
      {SocketFrameLength{300}, {0xCD, 0x01, 0x2C}},
      {SocketFrameLength{65536}, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {SocketFrameLength{1ull << 32}, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
      {std::span<const uint8_t>(kFiveBytes), kFiveBytes},
      {std::span<const uint8_t>(), {}},
  };
  for (const auto& c : cases) {
    Bytes out;
    msgpack::MsgpackWriter writer(out);
    encode_socket_frame(c.frame, writer);
    EXPECT_TRUE(writer.ok());
    EXPECT_EQ(out, c.bytes);
  }
}

// Signed forms are accepted when non-negative. Bytes after the length, like 0xAA in the second
// case or the final 0x01, are left unconsumed.
TEST(DecodeSocketFrame, ReadsEveryLengthForm) {
  const struct {
    Bytes buffered;
    uint64_t length;
    size_t consumed;
  } cases[] = {
      {{0x00}, 0, 1},
      {{0x05, 0xAA}, 5, 1},
      {{0x7F}, 127, 1},
      {{0xCC, 0xFF}, 255, 2},
      {{0xCD, 0x01, 0x2C}, 300, 3},
      {{0xCE, 0x00, 0x01, 0x00, 0x00}, 65536, 5},
      {{0xCF, 0x01, 0, 0, 0, 0, 0, 0, 0}, 1ull << 56, 9},
      {{0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ~0ull, 9},
      {{0xD0, 0x05}, 5, 2},
      {{0xD1, 0x7F, 0xFF}, 32767, 3},
      {{0xD2, 0x00, 0x00, 0x01, 0x00}, 256, 5},
      {{0xD3, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x01}, 9, 9},
  };
  for (const auto& c : cases) {
    SocketFrameReader reader;
    auto frame = decode_socket_frame(reader, c.buffered);
    ASSERT_TRUE(frame) << int{c.buffered[0]};
    EXPECT_EQ(*frame, (SocketFrameDecode{Kind::kLength, c.length, c.consumed}));
    // The decoded length becomes the reader's due count, so the next call returns data.
    EXPECT_EQ(reader.due_bytes, c.length);
  }
}

TEST(DecodeSocketFrame, WaitsForEveryTruncatedLength) {
  const Bytes lengths[] = {
      {0xCC, 0x01},
      {0xCD, 0x01, 0x2C},
      {0xCE, 0, 0, 0, 7},
      {0xCF, 0, 0, 0, 0, 0, 0, 0, 7},
      {0xD3, 0, 0, 0, 0, 0, 0, 0, 7},
  };
  for (const Bytes& length : lengths) {
    // Every prefix shorter than the whole length, the empty one included, must give kNeedMore with
    // nothing consumed and no due count set.
    for (size_t cut = 0; cut < length.size(); ++cut) {
      SocketFrameReader reader;
      auto frame = decode_socket_frame(reader, std::span(length).first(cut));
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->kind, Kind::kNeedMore) << int{length[0]} << " cut " << cut;
      EXPECT_EQ(frame->consumed, 0u);
      EXPECT_EQ(reader.due_bytes, 0u);
    }
  }
}

TEST(DecodeSocketFrame, RefusesNegativeAndNonIntegerLengths) {
  const struct {
    Bytes buffered;
    F failure;
    const char* text;
  } cases[] = {
      {{0xFF}, F::kOutOfRange, "out of range integral type conversion attempted"},
      {{0xE0}, F::kOutOfRange, "out of range integral type conversion attempted"},
      {{0xD0, 0xFB}, F::kOutOfRange, "out of range integral type conversion attempted"},
      {{0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0},
       F::kOutOfRange,
       "out of range integral type conversion attempted"},
      {{0xA3, 'a', 'b', 'c'},
       F::kTypeMismatch,
       "the type decoded isn't match with the expected one"},
      {{0xC0}, F::kTypeMismatch, "the type decoded isn't match with the expected one"},
      {{0xC3}, F::kTypeMismatch, "the type decoded isn't match with the expected one"},
      {{0xCA, 0, 0, 0, 0}, F::kTypeMismatch, "the type decoded isn't match with the expected one"},
      {{0xC4, 0x00}, F::kTypeMismatch, "the type decoded isn't match with the expected one"},
      {{0x90}, F::kTypeMismatch, "the type decoded isn't match with the expected one"},
      {{0x80}, F::kTypeMismatch, "the type decoded isn't match with the expected one"},
      {{0xD4, 0, 0}, F::kTypeMismatch, "the type decoded isn't match with the expected one"},
      {{0xC1}, F::kTypeMismatch, "the type decoded isn't match with the expected one"},
  };
  for (const auto& c : cases) {
    SocketFrameReader reader;
    auto frame = decode_socket_frame(reader, c.buffered);
    // Each failure is decided on the first byte, which the error carries as its marker.
    ASSERT_FALSE(frame) << int{c.buffered[0]};
    EXPECT_EQ(frame.error(), (SocketFrameError{c.failure, c.buffered[0]}));
    EXPECT_EQ(to_string(frame.error()), c.text);
  }
}

TEST(DecodeSocketFrame, HandsDataOnAsItArrives) {
  // Starts mid-message with 10 data bytes due, as after a length of 10 was read.
  SocketFrameReader reader{10};
  const Bytes four = {1, 2, 3, 4};
  auto first = decode_socket_frame(reader, four);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (SocketFrameDecode{Kind::kData, 0, 4}));
  // 4 of the 10 are handed on, so 6 remain due.
  EXPECT_EQ(reader.due_bytes, 6u);

  // An empty buffer while data is due gives kNeedMore and leaves the count unchanged.
  auto idle = decode_socket_frame(reader, {});
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->kind, Kind::kNeedMore);
  EXPECT_EQ(reader.due_bytes, 6u);

  // The rest of the message and the next length arrive together: data stops
  // at the message's end, then the length follows.
  const Bytes tail = {5, 6, 7, 8, 9, 10, 0xCD, 0x01, 0x2C};
  auto second = decode_socket_frame(reader, tail);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (SocketFrameDecode{Kind::kData, 0, 6}));
  EXPECT_EQ(reader.due_bytes, 0u);
  // The caller drops the 6 consumed bytes first, so the decoder sees only the three length bytes
  // and reads 300.
  auto length = decode_socket_frame(reader, std::span(tail).subspan(6));
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, (SocketFrameDecode{Kind::kLength, 300, 3}));
}

// Feeds a stream to the decoder in pieces of `chunk` bytes, as a reader
// would, and returns the messages it delimits.
std::vector<Bytes> split_stream(const Bytes& stream, size_t chunk) {
  SocketFrameReader reader;
  std::vector<Bytes> messages;
  Bytes buffer;
  size_t fed = 0;
  for (;;) {
    auto frame = decode_socket_frame(reader, buffer);
    EXPECT_TRUE(frame);
    if (!frame) return messages;
    // Bytes are added only when the decoder asks for more, so a chunk of 1 makes every multi-byte
    // length arrive one byte at a time.
    if (frame->kind == Kind::kNeedMore) {
      if (fed == stream.size()) break;
      const size_t n = std::min(chunk, stream.size() - fed);
      buffer.insert(buffer.end(), stream.begin() + fed, stream.begin() + fed + n);
      fed += n;
      continue;
    }
    if (frame->kind == Kind::kLength) {
      // A kLength opens a new message, so a zero length yields an empty message with no data frame
      // after it.
      messages.emplace_back();
    } else {
      messages.back().insert(messages.back().end(), buffer.begin(),
                             buffer.begin() + frame->consumed);
    }
    buffer.erase(buffer.begin(), buffer.begin() + frame->consumed);
  }
  // A stream ending inside a length would leave its bytes here and fail this check.
  EXPECT_TRUE(buffer.empty());
  return messages;
}

TEST(DecodeSocketFrame, DelimitsMessagesWhateverTheChunking) {
  Bytes big(300);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::vector<Bytes> messages = {kFiveBytes, {}, big, {0xFF, 0xFE}};
  Bytes stream;
  msgpack::MsgpackWriter writer(stream);
  for (const Bytes& message : messages) {
    encode_socket_frame(SocketFrameLength{message.size()}, writer);
    encode_socket_frame(std::span<const uint8_t>(message), writer);
  }
  // 6 is a one-byte length plus 5 data bytes, 1 is length 0 alone, 303 is the three-byte length of
  // 300 plus its data, and 3 is a one-byte length plus 2 data bytes.
  ASSERT_EQ(stream.size(), 6 + 1 + 303 + 3u);
  // A signed length form from another writer reads the same.
  stream.insert(stream.end(), {0xD0, 0x01, 0x07});
  std::vector<Bytes> expected = messages;
  expected.push_back({0x07});
  // Chunks of 1 and 2 split the three-byte length of the 300-byte message across calls; 1000
  // delivers the whole stream in one piece.
  for (size_t chunk : {1, 2, 3, 7, 64, 1000}) {
    EXPECT_EQ(split_stream(stream, chunk), expected) << "chunk " << chunk;
  }
}

}  // namespace
}  // namespace varn
