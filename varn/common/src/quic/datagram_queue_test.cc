/*
 * Tests the datagram queue with tables of push sizes, checking the eviction count, the byte bound
 * after every push, and which payloads survive and in what order; a second test checks the byte
 * count across pop and clear.
 */
#include "varn/common/src/quic/datagram_queue.h"

#include <gtest/gtest.h>

namespace varn::quic {
namespace {

// Each payload is filled with its tag, so its first byte names the push it came from and its size
// can be checked against that push.
std::vector<uint8_t> bytes(size_t size, uint8_t tag) {
  return std::vector<uint8_t>(size, tag);
}

TEST(DatagramQueueTest, DropsOldestUntilTheNewOneFits) {
  struct Case {
    const char* name;
    size_t limit;
    std::vector<size_t> pushes;      // sizes, tagged 0, 1, 2, ... in order
    std::vector<uint8_t> remaining;  // tags left, oldest first
    size_t dropped;                  // total over all pushes
  } cases[] = {
      {"all fit", 10, {3, 3, 4}, {0, 1, 2}, 0},
      {"exactly full then one more byte", 10, {5, 5, 1}, {1, 2}, 1},
      {"one large push evicts several", 10, {2, 2, 2, 9}, {3}, 3},
      {"larger than the whole limit is dropped alone", 10, {4, 11}, {0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramQueue queue(c.limit);
    size_t dropped = 0;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      // The push index doubles as the tag; the tables hold far fewer than 256 pushes, so the cast
      // loses nothing.
      dropped += queue.push(bytes(c.pushes[i], static_cast<uint8_t>(i)));
      EXPECT_LE(queue.bytes(), c.limit);
    }
    EXPECT_EQ(dropped, c.dropped);
    std::vector<uint8_t> tags;
    while (auto d = queue.pop()) {
      ASSERT_FALSE(d->empty());
      uint8_t tag = (*d)[0];
      // Payloads come back intact and at their pushed size.
      EXPECT_EQ(*d, bytes(c.pushes[tag], tag));
      tags.push_back(tag);
    }
    EXPECT_EQ(tags, c.remaining);
    // Draining every datagram must bring the byte count back to zero.
    EXPECT_EQ(queue.bytes(), 0u);
  }
}

TEST(DatagramQueueTest, BytesTrackPushesAndPops) {
  DatagramQueue queue(100);
  queue.push(bytes(30, 1));
  queue.push(bytes(20, 2));
  EXPECT_EQ(queue.bytes(), 50u);
  EXPECT_EQ(queue.pop()->size(), 30u);
  EXPECT_EQ(queue.bytes(), 20u);
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_FALSE(queue.pop().has_value());
}

}  // namespace
}  // namespace varn::quic
