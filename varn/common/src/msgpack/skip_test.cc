#include "varn/common/src/msgpack/skip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::msgpack {
namespace {

using Bytes = std::vector<uint8_t>;

// One complete value of every marker family, each followed by a spare byte
// that the skip must not pass.
const std::vector<std::pair<const char*, Bytes>>& complete_values() {
  static const std::vector<std::pair<const char*, Bytes>> values = {
      {"positive fixint", {0x05}},
      {"negative fixint", {0xE0}},
      {"nil", {0xC0}},
      {"true", {0xC3}},
      {"fixstr", {0xA2, 'h', 'i'}},
      {"str 8", {0xD9, 0x02, 'h', 'i'}},
      {"str 16", {0xDA, 0x00, 0x01, 'x'}},
      {"str 32", {0xDB, 0, 0, 0, 1, 'x'}},
      {"bin 8", {0xC4, 0x01, 0x00}},
      {"bin 16", {0xC5, 0x00, 0x02, 1, 2}},
      {"bin 32", {0xC6, 0, 0, 0, 0}},
      {"uint 8", {0xCC, 0xFF}},
      {"uint 16", {0xCD, 1, 2}},
      {"uint 32", {0xCE, 1, 2, 3, 4}},
      {"uint 64", {0xCF, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"int 8", {0xD0, 0x80}},
      {"int 64", {0xD3, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"float 32", {0xCA, 0x3F, 0xC0, 0, 0}},
      {"float 64", {0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"fixext 1", {0xD4, 0x01, 0xAA}},
      {"fixext 16", {0xD8, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"ext 8", {0xC7, 0x02, 0x05, 1, 2}},
      {"ext 16 of 3", {0xC8, 0x00, 0x03, 0x05, 1, 2, 3}},
      {"ext 32 of 3", {0xC9, 0, 0, 0, 3, 0x05, 1, 2, 3}},
      {"fixarray", {0x92, 0x01, 0xA1, 'a'}},
      {"array 16", {0xDC, 0x00, 0x01, 0xC0}},
      {"array 32", {0xDD, 0, 0, 0, 1, 0xC0}},
      {"fixmap", {0x81, 0xA1, 'k', 0x92, 0x01, 0x02}},
      {"map 16", {0xDE, 0x00, 0x01, 0x01, 0x02}},
      {"map 32", {0xDF, 0, 0, 0, 1, 0x01, 0x80}},
      {"empty containers", {0x92, 0x90, 0x80}},
  };
  return values;
}

TEST(MsgpackSkip, PassesExactlyOneValue) {
  for (const auto& [what, value] : complete_values()) {
    Bytes bytes = value;
    bytes.push_back(0xC1);  // never reached
    size_t pos = 0;
    EXPECT_EQ(skip_msgpack_value(bytes, pos), SkipStatus::kDone) << what;
    EXPECT_EQ(pos, value.size()) << what;
  }
}

// Every strict prefix of a value runs out of input: payload lengths are
// checked against the end too, not only markers and length fields.
TEST(MsgpackSkip, EveryTruncatedPrefixIsEndOfInput) {
  for (const auto& [what, value] : complete_values()) {
    for (size_t n = 0; n < value.size(); ++n) {
      const Bytes prefix(value.begin(), value.begin() + n);
      size_t pos = 0;
      EXPECT_EQ(skip_msgpack_value(prefix, pos), SkipStatus::kEndOfInput) << what << " " << n;
    }
  }
}

TEST(MsgpackSkip, ReservedMarkerIsMalformedAnywhere) {
  const Bytes cases[] = {{0xC1}, {0x92, 0x01, 0xC1}, {0x81, 0xC1, 0x00}};
  for (const auto& bytes : cases) {
    size_t pos = 0;
    EXPECT_EQ(skip_msgpack_value(bytes, pos), SkipStatus::kMalformed);
  }
}

// A declared length near 2^32 must neither wrap the position nor be
// trusted: it is simply not there yet.
TEST(MsgpackSkip, HugeDeclaredLengthsAreEndOfInput) {
  const Bytes cases[] = {{0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
                         {0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                         {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                         {0xDF, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (const auto& bytes : cases) {
    size_t pos = 0;
    EXPECT_EQ(skip_msgpack_value(bytes, pos), SkipStatus::kEndOfInput);
  }
}

TEST(MsgpackSkip, DeepNestingCostsNoStack) {
  Bytes bytes(1'000'000, 0x91);
  bytes.push_back(0x01);
  size_t pos = 0;
  EXPECT_EQ(skip_msgpack_value(bytes, pos), SkipStatus::kDone);
  EXPECT_EQ(pos, bytes.size());
}

TEST(MsgpackSkip, StartsAtTheGivenPosition) {
  const Bytes bytes = {0xFF, 0xA1, 'x', 0x00};
  size_t pos = 1;
  EXPECT_EQ(skip_msgpack_value(bytes, pos), SkipStatus::kDone);
  EXPECT_EQ(pos, 3u);
}

// Frames: how the decoder cuts a buffer.
TEST(MsgpackFrameDecoder, CutsOneValuePerCall) {
  struct Case {
    const char* what;
    Bytes buffer;
    std::optional<size_t> frame;  // none: need more
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"two values", {0x01, 0xA1, 'x'}, 1},
      {"value and first byte of the next", {0x92, 0x01, 0x02, 0x81}, 3},
      {"str 8 with partial data", {0xD9, 0x05, 'a', 'b'}, std::nullopt},
      {"str 8 length missing", {0xD9}, std::nullopt},
      {"ext 16 of 3", {0xC8, 0x00, 0x03, 0x05, 1, 2, 3, 0xC0}, 7},
      {"ext 32 of 3", {0xC9, 0, 0, 0, 3, 0x05, 1, 2, 3, 0xC0}, 9},
      {"map missing its value", {0x81, 0x01}, std::nullopt},
  };
  for (const auto& c : cases) {
    MsgpackFrameDecoder decoder;
    auto frame = decoder.decode(c.buffer);
    ASSERT_TRUE(frame) << c.what;
    EXPECT_EQ(*frame, c.frame) << c.what;
  }
}

TEST(MsgpackFrameDecoder, ReservedMarkerIsAFramingError) {
  MsgpackFrameDecoder decoder;
  auto frame = decoder.decode(Bytes{0xC1, 0x00});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, CodecError::Kind::kFraming);
  EXPECT_EQ(frame.error().to_string(), "failed to read MessagePack data");
}

TEST(MsgpackFrameDecoder, DeepValueFramesNormally) {
  Bytes buffer(2000, 0x91);
  buffer.push_back(0xC0);
  buffer.push_back(0x07);
  MsgpackFrameDecoder decoder;
  auto frame = decoder.decode(buffer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::optional<size_t>(2001));
}

// Bytes arriving one at a time give the same frames as all at once, and
// the scan resumes instead of starting over (checked through the frame
// boundaries only; the resumption keeps the cost linear).
TEST(MsgpackFrameDecoder, ResumesAcrossReads) {
  const Bytes stream = {0x93, 0xD9, 0x03, 'a',  'b',  'c',  0x81, 0xC0, 0xCD,
                        0x01, 0x02, 0xC0, 0xC7, 0x01, 0x05, 0xEE, 0x07};
  const std::vector<size_t> expected_frames = {12, 4, 1};
  MsgpackFrameDecoder decoder;
  Bytes buffer;
  std::vector<size_t> frames;
  for (uint8_t b : stream) {
    buffer.push_back(b);
    while (true) {
      auto frame = decoder.decode(buffer);
      ASSERT_TRUE(frame);
      if (!*frame) break;
      frames.push_back(**frame);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(**frame));
    }
  }
  EXPECT_EQ(frames, expected_frames);
  EXPECT_TRUE(buffer.empty());
}

// A large value arriving in pieces is scanned once: each call picks up
// where the previous one stopped instead of starting again at byte 0.
TEST(MsgpackFrameDecoder, ScanResumesWhereItStopped) {
  Bytes value = {0xDC, 0x27, 0x10};  // array 16 of 10000 elements
  for (int k = 0; k < 10000; ++k) value.insert(value.end(), {0xCD, 0x01, 0x02});
  MsgpackFrameDecoder decoder;
  const size_t half = value.size() / 2 + 1;  // ends inside an element
  auto first = decoder.decode(std::span(value).first(half));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // Everything up to the last whole element is behind the scan.
  EXPECT_EQ(decoder.scanned(), 3 + (half - 3) / 3 * 3);
  auto done = decoder.decode(value);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::optional<size_t>(value.size()));
  EXPECT_EQ(decoder.scanned(), 0u);
}

TEST(MsgpackFrameDecoder, EndOfStream) {
  MsgpackFrameDecoder clean;
  auto end = clean.decode_eof({});
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  MsgpackFrameDecoder half;
  auto remaining = half.decode_eof(Bytes{0x92, 0x01});
  ASSERT_FALSE(remaining);
  EXPECT_EQ(remaining.error().kind, CodecError::Kind::kIo);
  EXPECT_EQ(remaining.error().to_string(), "bytes remaining on stream");

  MsgpackFrameDecoder last;
  auto frame = last.decode_eof(Bytes{0xC0});
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::optional<size_t>(1));
}

// A limited decoder refuses a frame as soon as what it has seen shows the
// frame is too long: scanned bytes, or a length a header announces, with
// every value still to come counted as one byte.
TEST(MsgpackFrameDecoder, FramesOverTheLimitFailBeforeTheyArrive) {
  constexpr size_t kLimit = 16;
  struct Case {
    const char* name;
    Bytes bytes;
    bool too_long;
  } cases[] = {
      {"bin of the limit, cut short", Bytes{0xC4, 14}, false},
      {"bin one over", Bytes{0xC4, 15}, true},
      {"bin32 of 4 GiB", Bytes{0xC6, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"str32 header cut short", Bytes{0xDB, 0x00, 0x00}, false},
      {"array32 of 2^32 - 1 values", Bytes{0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"map16 of 8 pairs", Bytes{0xDE, 0x00, 0x08}, true},
      {"ext32 of 1 GiB", Bytes{0xC9, 0x40, 0x00, 0x00, 0x00}, true},
      // 3 + 10 bytes of the bin, then 14 more values of at least a byte.
      {"bin inside an array of 15", Bytes{0x9F, 0xC4, 10}, true},
      {"15 values, 2 of them there", Bytes{0x9F, 0xC0, 0xC0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgpackFrameDecoder decoder(kLimit);
    auto frame = decoder.decode(c.bytes);
    if (c.too_long) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error(), CodecError::frame_too_large(kLimit));
      EXPECT_EQ(frame.error().to_string(), "MessagePack frame longer than 16 bytes");
    } else {
      ASSERT_TRUE(frame);
      EXPECT_FALSE(*frame);
    }
  }

  // Exactly the limit frames; a byte more fails, also when it arrives whole.
  Bytes full = {0xC4, 14};
  full.resize(16, 0xAB);
  MsgpackFrameDecoder fits(kLimit);
  auto frame = fits.decode(full);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::optional<size_t>(16));
  full.insert(full.begin(), 0x92);
  full.push_back(0xC0);
  MsgpackFrameDecoder whole(kLimit);
  EXPECT_FALSE(whole.decode(full));
}

// A frame of exactly the limit waits at every cut: the least length a
// cut frame must reach, from the heads read so far, never passes the
// frame's own. The cuts inside the last values' length fields are where
// that bound is tight, so each frame ends in values whose every byte the
// bound counts.
TEST(MsgpackFrameDecoder, FrameOfExactlyTheLimitWaitsAtEveryCut) {
  constexpr size_t kLimit = 16 << 20;  // the room stream's
  struct Case {
    const char* name;
    Bytes head;  // then a bin 32 filling the frame up to `tail`
    Bytes tail;
  };
  const Case cases[] = {
      // The uint 16's two bytes end the frame.
      {"uint 16 last", {0x92}, {0xCD, 0x01, 0x02}},
      // A str 8 of nothing and a nil: the length byte and one value more.
      {"empty str 8 then nil", {0x93}, {0xD9, 0x00, 0xC0}},
      // The map 16's count, then a key and value of a byte each.
      {"map 16 of one entry last", {0x92}, {0xDE, 0x00, 0x01, 0x01, 0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame = c.head;
    const size_t data = kLimit - c.head.size() - 5 - c.tail.size();
    frame.insert(frame.end(),
                 {0xC6, static_cast<uint8_t>(data >> 24), static_cast<uint8_t>(data >> 16),
                  static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data)});
    frame.resize(frame.size() + data, 0xAB);
    frame.insert(frame.end(), c.tail.begin(), c.tail.end());
    ASSERT_EQ(frame.size(), kLimit);
    // Every cut in the heads before and after the bin's data, and a few in it.
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut <= c.head.size() + 5; ++cut) cuts.push_back(cut);
    cuts.push_back(c.head.size() + 5 + data / 2);
    for (size_t cut = kLimit - c.tail.size() - 1; cut < kLimit; ++cut) cuts.push_back(cut);
    for (size_t cut : cuts) {
      MsgpackFrameDecoder decoder(kLimit);
      auto frame_length = decoder.decode(std::span(frame).first(cut));
      ASSERT_TRUE(frame_length) << cut;
      EXPECT_FALSE(*frame_length) << cut;
    }
    MsgpackFrameDecoder decoder(kLimit);
    auto whole = decoder.decode(frame);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, std::optional<size_t>(kLimit));
  }
}

TEST(MsgpackFrameDecoder, VectorHelperSplitsTheFrameOff) {
  Bytes buffer = {0xA1, 'x', 0x05, 0x92};
  auto first = decode_msgpack_frame(buffer);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (Bytes{0xA1, 'x'}));
  auto second = decode_msgpack_frame(buffer);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, Bytes{0x05});
  auto third = decode_msgpack_frame(buffer);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  EXPECT_EQ(buffer, Bytes{0x92});
}

}  // namespace
}  // namespace varn::msgpack
