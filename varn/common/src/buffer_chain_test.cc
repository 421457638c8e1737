/*
 * Tests the chain and cursor types on chains built from consecutive byte values, so that each byte
 * equals its position and reads can be checked by value. Cases cover shared chunk storage,
 * releasing and trimming on advance, cursor steps and copies across every chunk boundary, nested
 * limited views, and reads past the end that must stop the process with "unexpected end of data".
 */
#include "varn/common/src/buffer_chain.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace varn {
namespace {

using Bytes = std::vector<uint8_t>;

// n consecutive byte values from first upward, wrapping past 255 through uint8_t arithmetic.
Bytes iota_bytes(size_t n, uint8_t first = 0) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// A chain of chunks with the given sizes holding 0, 1, 2, ... in order.
BufferChain make_chain(std::initializer_list<size_t> sizes) {
  BufferChain chain;
  uint8_t next = 0;
  for (size_t size : sizes) {
    chain.push(Chunk(iota_bytes(size, next)));
    // Carries the count on, so the next chunk continues the sequence.
    next = static_cast<uint8_t>(next + size);
  }
  return chain;
}

TEST(BufferChainTest, ChunkSharesStorageAndTrimsFront) {
  Bytes bytes = iota_bytes(6);
  const uint8_t* data = bytes.data();
  Chunk chunk(std::move(bytes));
  EXPECT_EQ(chunk.bytes().data(), data);  // taken over, not copied
  Chunk copy = chunk;
  // Trimming the copy moves only its view; the original chunk still reports 6 bytes.
  copy.trim_front(4);
  EXPECT_EQ(copy.bytes().data(), data + 4);
  EXPECT_EQ(Bytes(copy.bytes().begin(), copy.bytes().end()), (Bytes{4, 5}));
  EXPECT_EQ(chunk.size(), 6u);
  EXPECT_TRUE(Chunk().bytes().empty());
}

TEST(BufferChainTest, AdvanceReleasesCoveredChunksAndTrimsTheNext) {
  struct Case {
    size_t advance;
    size_t chunks_left;
    uint8_t first_byte;
  };
  const Case cases[] = {
      {0, 3, 0}, {1, 3, 1}, {3, 2, 3}, {4, 2, 4}, {5, 1, 5}, {8, 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advance);
    BufferChain chain = make_chain({3, 2, 4});
    chain.advance(c.advance);
    EXPECT_EQ(chain.remaining(), 9 - c.advance);
    EXPECT_EQ(chain.chunks().size(), c.chunks_left);
    EXPECT_EQ(chain.chunks().front().bytes()[0], c.first_byte);
    // A fresh cursor starts at the chain's new front, which agrees with the front chunk.
    EXPECT_EQ(chain.cursor().get_u8(), c.first_byte);
  }
  BufferChain chain = make_chain({3, 2, 4});
  chain.advance(9);
  EXPECT_TRUE(chain.empty());
  EXPECT_TRUE(chain.chunks().empty());
}

TEST(BufferChainTest, EmptyChunksAreNotStored) {
  BufferChain chain;
  // Both a default chunk and a chunk over an empty vector are dropped by push.
  chain.push(Chunk());
  chain.push(Chunk(Bytes{}));
  chain.push(Chunk(Bytes{7}));
  EXPECT_EQ(chain.chunks().size(), 1u);
  EXPECT_EQ(chain.remaining(), 1u);
}

TEST(BufferChainTest, CursorAdvanceToChunkEndStepsToNextChunk) {
  BufferChain chain = make_chain({3, 2, 4});
  auto cursor = chain.cursor();
  cursor.advance(3);
  EXPECT_EQ(Bytes(cursor.chunk().begin(), cursor.chunk().end()), (Bytes{3, 4}));
  EXPECT_EQ(cursor.consumed(), 3u);
  EXPECT_EQ(cursor.remaining(), 6u);
  cursor.advance(1);
  EXPECT_EQ(Bytes(cursor.chunk().begin(), cursor.chunk().end()), (Bytes{4}));
  // The cursor stands at 4 of 9 bytes, so advancing 5 lands exactly on the end.
  cursor.advance(5);
  EXPECT_TRUE(cursor.chunk().empty());
  EXPECT_EQ(cursor.remaining(), 0u);
  EXPECT_EQ(chain.remaining(), 9u);  // the chain itself is untouched
}

TEST(BufferChainTest, CopiesAcrossChunkBoundaries) {
  BufferChain chain = make_chain({1, 3, 1, 4});
  // With chunks of 1, 3, 1 and 4 bytes, the boundaries fall at 1, 4 and 5, and every start and
  // length from 0 to 9 crosses each of them.
  for (size_t start = 0; start <= 9; ++start) {
    for (size_t n = 0; start + n <= 9; ++n) {
      auto cursor = chain.cursor();
      cursor.advance(start);
      Bytes slice(n);
      // A copy of a cursor holds its own position, so both copy methods read the same bytes from
      // the same start.
      auto copy = cursor;
      cursor.copy_to_slice(slice);
      Bytes owned = copy.copy_to_bytes(n);
      EXPECT_EQ(slice, iota_bytes(n, static_cast<uint8_t>(start)));
      EXPECT_EQ(owned, slice);
      EXPECT_EQ(cursor.consumed(), start + n);
      EXPECT_EQ(copy.consumed(), start + n);
    }
  }
}

TEST(BufferChainTest, CopyOfZeroBytesDoesNotMove) {
  BufferChain chain = make_chain({2});
  auto cursor = chain.cursor();
  cursor.advance(1);
  EXPECT_TRUE(cursor.copy_to_bytes(0).empty());
  EXPECT_EQ(cursor.consumed(), 1u);
  EXPECT_EQ(cursor.get_u8(), 1);
}

TEST(BufferChainTest, LimitedCursorReadsThroughItsInnerCursor) {
  BufferChain chain = make_chain({4, 6});
  auto cursor = chain.cursor();
  // The template argument is deduced from the cursor, which gives a LimitedCursor<ChainCursor>.
  LimitedCursor view(cursor, 3);
  EXPECT_EQ(view.remaining(), 3u);
  Bytes out(3);
  view.copy_to_slice(out);
  EXPECT_EQ(out, (Bytes{0, 1, 2}));
  EXPECT_EQ(view.remaining(), 0u);
  EXPECT_EQ(cursor.consumed(), 3u);
  EXPECT_EQ(cursor.remaining(), 7u);

  // Nested once more: the outer limit shrinks as the inner view reads.
  LimitedCursor payload(cursor, 5);
  LimitedCursor literal(payload, 2);
  // The cursor stands at offset 3 of the 4-byte first chunk, so the view shows one byte, fewer
  // than its limit of 2.
  EXPECT_EQ(literal.chunk().size(), 1u);  // the rest of chunk 0
  EXPECT_EQ(literal.get_u8(), 3);
  EXPECT_EQ(literal.get_u8(), 4);
  EXPECT_EQ(literal.remaining(), 0u);
  // The two bytes read through the inner view also use up the outer limit: 5 - 2 = 3.
  EXPECT_EQ(payload.remaining(), 3u);
  EXPECT_EQ(payload.copy_to_bytes(3), (Bytes{5, 6, 7}));

  // A limit above what the chain holds reports what the chain holds.
  auto fresh = chain.cursor();
  LimitedCursor wide(fresh, 100);
  // remaining() is the smaller of the inner cursor's 10 bytes and the limit of 100.
  EXPECT_EQ(wide.remaining(), 10u);
}

using BufferChainDeathTest = ::testing::Test;

TEST(BufferChainDeathTest, ReadsPastTheEndAreFatal) {
  // The threadsafe style re-runs the test binary for each death statement, instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BufferChain chain = make_chain({2, 1});
  // The chain holds 3 bytes, so an advance of 4 must fail.
  EXPECT_DEATH(chain.advance(4), "unexpected end of data");
  EXPECT_DEATH(
      {
        auto cursor = chain.cursor();
        cursor.advance(3);
        cursor.get_u8();
      },
      "unexpected end of data");
  EXPECT_DEATH(
      {
        auto cursor = chain.cursor();
        Bytes out(4);
        cursor.copy_to_slice(out);
      },
      "unexpected end of data");
  EXPECT_DEATH(
      {
        auto cursor = chain.cursor();
        LimitedCursor view(cursor, 1);
        view.copy_to_bytes(2);
      },
      "unexpected end of data");
}

}  // namespace
}  // namespace varn
