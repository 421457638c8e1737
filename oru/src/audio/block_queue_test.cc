/*
 * Tests that the ring keeps FIFO order while it wraps and grows, and that a queue already grown to
 * its working length allocates nothing.
 */
#include "oru/src/audio/block_queue.h"

#include <gtest/gtest.h>

#include "oru/src/audio/testing/alloc_counter.h"

namespace oru::audio {
namespace {

AudioBlock numbered(float n) {
  AudioBlock block;
  block.samples()[0] = n;
  return block;
}

TEST(BlockQueueTest, KeepsOrderAcrossGrowthAndWrap) {
  BlockQueue queue;
  float next_in = 0;
  float next_out = 0;
  // Interleaved pushes and pops make the ring wrap before and after it grows.
  for (int round = 0; round < 6; ++round) {
    // Round r pushes 3+r blocks and pops 2, so the ring fills, wraps and doubles at different head
    // positions.
    for (int i = 0; i < 3 + round; ++i) queue.push_back(numbered(next_in++));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(queue.pop_front().samples()[0], next_out++);
  }
  // Six rounds push 33 blocks and pop 12, so 21 remain.
  EXPECT_EQ(queue.size(), static_cast<size_t>(next_in - next_out));
  while (!queue.empty()) EXPECT_EQ(queue.pop_front().samples()[0], next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(BlockQueueTest, SteadyUseAllocatesNothing) {
  BlockQueue queue;
  // Five blocks grow the ring from 4 to 8 slots. Dropping them returns their arrays to the block
  // pool, so two blocks at a time neither grow the ring nor need new arrays.
  for (int i = 0; i < 5; ++i) queue.push_back(AudioBlock());
  for (int i = 0; i < 5; ++i) (void)queue.pop_front();
  const size_t before = testing::allocation_count();
  for (int i = 0; i < 1000; ++i) {
    queue.push_back(AudioBlock());
    queue.push_back(AudioBlock());
    (void)queue.pop_front();
    (void)queue.pop_front();
  }
  EXPECT_EQ(testing::allocation_count(), before);
}

}  // namespace
}  // namespace oru::audio
