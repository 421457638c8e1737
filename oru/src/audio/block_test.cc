/*
 * Tests that arrays reused from the block pool are reset by the constructor, and that moves hand
 * over the same array.
 */
#include "oru/src/audio/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace oru::audio {
namespace {

bool all_zero(const AudioBlock& block) {
  return std::all_of(block.samples().begin(), block.samples().end(),
                     [](float s) { return s == 0.0f; });
}

TEST(AudioBlockTest, RecycledArraysComeBackZeroedAndNotSilent) {
  std::vector<AudioBlock> used;
  for (int k = 0; k < 8; ++k) {
    AudioBlock block;
    std::fill(block.samples().begin(), block.samples().end(), 0.5f);
    block.set_silent(true);
    used.push_back(std::move(block));
  }
  // Destroying the eight blocks returns their dirtied arrays to the free list. The next eight
  // blocks can reuse them, so each one must be zeroed and not silent again.
  used.clear();
  for (int k = 0; k < 8; ++k) {
    AudioBlock block;
    EXPECT_TRUE(all_zero(block));
    EXPECT_FALSE(block.silent());
  }
}

TEST(AudioBlockTest, MovingKeepsTheSamplesWithoutCopying) {
  AudioBlock a;
  a.samples()[7] = 0.25f;
  const float* data = a.samples().data();
  AudioBlock b = std::move(a);
  // The same data pointer shows the array moved and was not copied.
  EXPECT_EQ(b.samples().data(), data);
  AudioBlock c;
  c = std::move(b);
  EXPECT_EQ(c.samples().data(), data);
  EXPECT_EQ(c.samples()[7], 0.25f);
}

}  // namespace
}  // namespace oru::audio
