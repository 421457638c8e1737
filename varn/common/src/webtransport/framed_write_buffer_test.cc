/*
 * Checks where socket_message_pieces cuts a message and that FramedWriteBuffer reports its
 * write-out mark and keeps the unwritten tail after a partial write.
 */
#include "varn/common/src/webtransport/framed_write_buffer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace varn::webtransport {
namespace {

TEST(SocketMessagePiecesTest, PieceSizesAndOrder) {
  struct Case {
    size_t message_bytes;
    std::vector<size_t> piece_bytes;
  };
  const Case cases[] = {
      {0, {}}, {1, {1}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> message(c.message_bytes);
    // A running byte count fills the message so the joined pieces can be compared with it.
    std::iota(message.begin(), message.end(), uint8_t{0});
    auto pieces = socket_message_pieces(message);
    std::vector<size_t> sizes;
    std::vector<uint8_t> joined;
    for (auto piece : pieces) {
      sizes.push_back(piece.size());
      joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(sizes, c.piece_bytes) << c.message_bytes;
    EXPECT_EQ(joined, message) << c.message_bytes;  // views in order, nothing copied or lost
  }
}

TEST(FramedWriteBufferTest, WritesOutAtTheMarkAndKeepsUnwrittenBytes) {
  FramedWriteBuffer buffer;
  // One byte under the mark does not yet force a write; the next byte reaches it.
  buffer.bytes().assign(FramedWriteBuffer::kCapacityBytes - 1, 0xaa);
  EXPECT_FALSE(buffer.must_write_before_add());
  buffer.bytes().push_back(0xbb);
  EXPECT_TRUE(buffer.must_write_before_add());
  // A partial write leaves the tail in order.
  buffer.consume(FramedWriteBuffer::kCapacityBytes - 2);
  ASSERT_EQ(buffer.pending().size(), 2u);
  EXPECT_EQ(buffer.pending()[0], 0xaa);
  EXPECT_EQ(buffer.pending()[1], 0xbb);
  // Two pending bytes are far below 8192, so frames may be added again.
  EXPECT_FALSE(buffer.must_write_before_add());
  buffer.consume(2);
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace varn::webtransport
