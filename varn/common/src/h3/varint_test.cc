/*
 * Checks the varint codec against a table of wire forms: the RFC samples, each length boundary and
 * one non-shortest form that is only decoded. Further tests cover every truncated prefix, refusals
 * of values of 2^62 or more and of small buffers, and read_varint through chain cursors split at
 * every pair of cut points and through a LimitedCursor.
 */
#include "varn/common/src/h3/varint.h"

#include <gtest/gtest.h>

#include <vector>

#include "varn/common/src/buffer_chain.h"

namespace varn::h3 {
namespace {

using Bytes = std::vector<uint8_t>;

struct VarintCase {
  Bytes wire;
  uint64_t value;
  // False for 40 25: the decoder accepts it as 37, but the encoder writes the single byte 25.
  bool shortest;  // the encoder writes exactly `wire` for `value`
};

// RFC 9000, appendix A.1 samples plus each length boundary.
const VarintCase kCases[] = {
    {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652u, true},
    {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333, true},
    {{0x7b, 0xbd}, 15293, true},
    {{0x25}, 37, true},
    {{0x40, 0x25}, 37, false},
    {{0x00}, 0, true},
    {{0x3f}, 63, true},
    {{0x40, 0x40}, 64, true},
    {{0x7f, 0xff}, 16383, true},
    {{0x80, 0x00, 0x40, 0x00}, 16384, true},
    {{0xbf, 0xff, 0xff, 0xff}, (uint64_t{1} << 30) - 1, true},
    {{0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}, uint64_t{1} << 30, true},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kMaxVarint, true},
};

TEST(VarintTest, DecodesAndEncodesTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    Bytes input = c.wire;
    input.push_back(0xaa);  // trailing bytes are not part of the integer
    auto decoded = decode_varint(input);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->consumed, c.wire.size());
    if (c.shortest) {
      // The buffer is prefilled with 0xee and only the first *written bytes are compared.
      Bytes out(8, 0xee);
      auto written = encode_varint(c.value, out);
      ASSERT_TRUE(written);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + *written), c.wire);
      EXPECT_EQ(varint_size(c.value), c.wire.size());
      // The leading 0x01 checks that append_varint keeps the existing bytes.
      Bytes appended{0x01};
      ASSERT_TRUE(append_varint(c.value, appended));
      EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), c.wire);
    }
  }
}

TEST(VarintTest, EveryTruncatedPrefixIsIncomplete) {
  for (const auto& c : kCases) {
    for (size_t n = 0; n < c.wire.size(); ++n) {
      auto decoded = decode_varint(std::span(c.wire).first(n));
      ASSERT_FALSE(decoded) << c.value << " prefix " << n;
      // An empty prefix needs 1 byte; any other prefix needs the full length the first byte
      // announces.
      EXPECT_EQ(decoded.error().needed, n == 0 ? 1 : c.wire.size());
    }
  }
}

TEST(VarintTest, RefusesValuesOfTwoToThe62AndNoRoom) {
  Bytes out(8);
  // Also ~0, the largest uint64_t.
  for (uint64_t value : {kMaxVarint + 1, ~uint64_t{0}}) {
    auto written = encode_varint(value, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), EncodeError::kVarintTooLarge);
    EXPECT_EQ(to_string(written.error()), "value too large for varint encoding");
    Bytes appended{0x07};
    EXPECT_FALSE(append_varint(value, appended));
    EXPECT_EQ(appended, Bytes{0x07});
  }
  Bytes small(3, 0xee);
  auto written = encode_varint(16384, small);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EncodeError::kNoBuf);
  // A kNoBuf failure leaves the buffer untouched.
  EXPECT_EQ(small, Bytes(3, 0xee));
}

// Splits `wire` into chunks at every possible pair of cut points and reads
// the integer through a chain cursor.
TEST(VarintTest, ReadsAcrossEveryChunkSplit) {
  for (const auto& c : kCases) {
    const size_t n = c.wire.size();
    // Cut points range over 0..n, so the test also covers empty chunks at the front, middle and
    // end.
    for (size_t a = 0; a <= n; ++a) {
      for (size_t b = a; b <= n; ++b) {
        BufferChain chain;
        chain.push(Chunk::copy_of(std::span(c.wire).subspan(0, a)));
        chain.push(Chunk::copy_of(std::span(c.wire).subspan(a, b - a)));
        chain.push(Chunk::copy_of(std::span(c.wire).subspan(b)));
        auto cursor = chain.cursor();
        auto value = read_varint(cursor);
        ASSERT_TRUE(value) << c.value << " split " << a << "," << b;
        EXPECT_EQ(*value, c.value);
        EXPECT_EQ(cursor.consumed(), n);
      }
    }
  }
}

TEST(VarintTest, CursorReadOfTruncatedVarintLeavesChainUnchanged) {
  // First byte announces 8 bytes, only 5 remain.
  const Bytes wire{0xc0, 0x01, 0x02, 0x03, 0x04};
  BufferChain chain;
  chain.push(Chunk::copy_of(std::span(wire).first(2)));
  chain.push(Chunk::copy_of(std::span(wire).subspan(2)));
  auto cursor = chain.cursor();
  EXPECT_FALSE(read_varint(cursor));
  // The failed read through the cursor leaves the chain's bytes and chunks in place.
  EXPECT_EQ(chain.remaining(), 5u);
  EXPECT_EQ(chain.chunks().size(), 2u);

  BufferChain empty;
  auto at_end = empty.cursor();
  EXPECT_FALSE(read_varint(at_end));
}

TEST(VarintTest, LimitedCursorBoundsTheRead) {
  const Bytes wire{0x7b, 0xbd};
  BufferChain chain;
  chain.push(Chunk::copy_of(wire));
  auto cursor = chain.cursor();
  // The limit is 1 byte, but 0x7b announces two.
  LimitedCursor limited(cursor, 1);
  EXPECT_FALSE(read_varint(limited));

  auto again = chain.cursor();
  LimitedCursor enough(again, 2);
  // 0x7b & 0x3f = 59, and 59 * 256 + 0xbd = 15293.
  EXPECT_EQ(read_varint(enough), std::optional<uint64_t>(15293));
  EXPECT_EQ(enough.remaining(), 0u);
}

}  // namespace
}  // namespace varn::h3
