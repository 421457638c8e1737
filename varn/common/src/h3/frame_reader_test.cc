/*
 * Tests FrameReader, which buffers pushed stream bytes and on each read() returns one
 * FrameReadResult: a Frame, a FrameError, NeedMoreData with the byte count it wants,
 * FrameTooLarge, or EndOfStream after finish(). Tests push bytes, read until NeedMoreData,
 * sometimes call finish() and read again, and check through chain() which bytes stay buffered.
 */
#include "varn/common/src/h3/frame_reader.h"

#include <gtest/gtest.h>

#include "varn/common/src/h3/testing/chunks.h"

namespace varn::h3 {

// Lets gtest print a FrameReadResult in failure messages; the last branch prints the type and
// length that FrameTooLarge carries.
void PrintTo(const FrameReadResult& result, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Frame>) {
          *os << debug_string(v);
        } else if constexpr (std::is_same_v<T, FrameError>) {
          *os << "FrameError " << debug_string(v);
        } else if constexpr (std::is_same_v<T, NeedMoreData>) {
          *os << "NeedMoreData(" << v.needed << ")";
        } else if constexpr (std::is_same_v<T, EndOfStream>) {
          *os << "EndOfStream";
        } else {
          *os << "FrameTooLarge(" << v.type << ", " << v.length << ")";
        }
      },
      result);
}

namespace {

using testing::Bytes;

// Reads through a cursor on a const chain, so the check copies the buffered bytes without
// consuming them.
Bytes rest_of(const BufferChain& chain) {
  Bytes out(chain.remaining());
  auto cursor = chain.cursor();
  cursor.copy_to_slice(out);
  return out;
}

// 0x40 0x41 is the two-byte varint for type 0x41 and 0x00 is session id 0; the four bytes after
// them must stay buffered.
TEST(FrameReaderTest, WebTransportFrameLeavesTheStreamDataForTheNextReader) {
  FrameReader reader;
  reader.push(Bytes{0x40, 0x41, 0x00, 0xde, 0xad, 0xbe, 0xef});
  EXPECT_EQ(reader.read(), FrameReadResult(Frame{WebTransportBidiStreamFrame{0}}));
  EXPECT_EQ(rest_of(reader.chain()), (Bytes{0xde, 0xad, 0xbe, 0xef}));
}

TEST(FrameReaderTest, EndOfStreamOutcomes) {
  struct Case {
    const char* name;
    Bytes before_end;
    FrameReadResult last;
  };
  // After finish(), an empty buffer or a clean frame boundary gives EndOfStream, while a cut frame
  // reports Incomplete with the total it needed: type 0x00 with length 5 needs 2 + 5 = 7 bytes,
  // and 0x40 opens a two-byte length, so 3.
  const Case cases[] = {
      {"nothing", {}, EndOfStream{}},
      {"one byte", {0x00}, FrameError{Incomplete{2}}},
      {"inside a length", {0x00, 0x40}, FrameError{Incomplete{3}}},
      {"inside a payload", {0x00, 0x05, 1, 2}, FrameError{Incomplete{7}}},
      {"after a frame", {0x00, 0x00}, EndOfStream{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    reader.push(c.before_end);
    FrameReadResult first = reader.read();
    // Only "after a frame" yields a Frame first, the empty DATA 0x00 0x00; the second read then
    // waits.
    if (std::holds_alternative<Frame>(first)) first = reader.read();
    EXPECT_TRUE(std::holds_alternative<NeedMoreData>(first));
    reader.finish();
    EXPECT_EQ(reader.read(), c.last);
  }
}

TEST(FrameReaderTest, ByteByByteDeliveryYieldsTheSameFrames) {
  const Bytes stream = testing::concat({
      {0x04, 0x02, 0x33, 0x01},        // SETTINGS
      {0x21, 0x01, 0x7a},              // reserved
      {0x07, 0x01, 0x00},              // GOAWAY: unknown, skipped
      {0x00, 0x41, 0x00},              // DATA with a two-byte length ...
      Bytes(0x100, 0x55),              // ... of 256 bytes
      {0x01, 0x03, 0x00, 0x00, 0xd9},  // HEADERS :status 200
  });
  Settings settings;
  settings.h3_datagram = 1;
  HeadersFrame ok;
  ok.block.pseudo.status = "200";
  const std::vector<FrameReadResult> expected = {
      Frame{settings},
      Frame{ReservedFrame{0x21, {0x7a}}},
      FrameError{UnknownFrame{0x07}},
      Frame{DataFrame{Bytes(0x100, 0x55)}},
      Frame{ok},
  };

  // Chunks of 1, 2 and 5 bytes and the whole stream must all give the same results; the
  // UnknownFrame error for GOAWAY does not stop the reading.
  for (size_t chunk_size : {size_t{1}, size_t{2}, size_t{5}, stream.size()}) {
    SCOPED_TRACE(chunk_size);
    FrameReader reader;
    std::vector<FrameReadResult> got;
    size_t last_needed = 0;
    for (size_t at = 0; at < stream.size(); at += chunk_size) {
      size_t n = std::min(chunk_size, stream.size() - at);
      reader.push(std::span(stream).subspan(at, n));
      for (;;) {
        FrameReadResult result = reader.read();
        if (const auto* more = std::get_if<NeedMoreData>(&result)) {
          // The reader asks for more than it holds, and never more than the
          // current frame needs.
          EXPECT_GT(more->needed, reader.chain().remaining());
          last_needed = more->needed;
          break;
        }
        got.push_back(std::move(result));
      }
    }
    EXPECT_EQ(got, expected);
    // With the buffer empty, the final request is 2 bytes: one type byte plus one length byte.
    EXPECT_EQ(last_needed, 2u);
    EXPECT_TRUE(reader.chain().empty());
    reader.finish();
    EXPECT_EQ(reader.read(), FrameReadResult(EndOfStream{}));
  }
}

TEST(FrameReaderTest, RefusesOversizedFramesFromTheirHeader) {
  struct Case {
    const char* name;
    Bytes header;
    FrameReadResult result;
  };
  const uint64_t limit = kMaxFramePayloadBytes;
  // A length at the limit is accepted and the reader waits for the 5-byte header plus the payload;
  // one byte more is refused from the header alone, for any type. The WebTransport frame carries
  // no length, so its session id 2^30 - 1 is not checked.
  const Case cases[] = {
      // 1 MiB + 1 as a 4-byte varint: 0x80100001.
      {"DATA above the limit",
       {0x00, 0x80, 0x10, 0x00, 0x01},
       FrameTooLarge{kFrameData, limit + 1}},
      {"unknown type above the limit",
       {0x07, 0x80, 0x10, 0x00, 0x01},
       FrameTooLarge{0x07, limit + 1}},
      {"reserved type, huge length",
       {0x21, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       FrameTooLarge{0x21, kMaxVarint}},
      {"DATA at the limit waits", {0x00, 0x80, 0x10, 0x00, 0x00}, NeedMoreData{5 + limit}},
      {"WebTransport frame has no length",
       {0x40, 0x41, 0xbf, 0xff, 0xff, 0xff},
       Frame{WebTransportBidiStreamFrame{(uint64_t{1} << 30) - 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    reader.push(c.header);
    EXPECT_EQ(reader.read(), c.result);
  }

  // A reader built with a limit of 4 refuses a DATA length of 5 before any payload arrives.
  FrameReader small(4);
  small.push(Bytes{0x00, 0x05});
  EXPECT_EQ(small.read(), FrameReadResult(FrameTooLarge{kFrameData, 5}));
  EXPECT_EQ(small.chain().remaining(), 2u);  // nothing consumed
}

}  // namespace
}  // namespace varn::h3
