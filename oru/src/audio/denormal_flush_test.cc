#include "oru/src/audio/denormal_flush.h"

#include <gtest/gtest.h>

#include <limits>

namespace oru::audio {
namespace {

// Half the smallest normal float: a denormal result. volatile keeps the
// compiler from working it out at build time, under whatever mode.
float halved_smallest_normal() {
  volatile float smallest = std::numeric_limits<float>::min();
  volatile float half = 0.5f;
  return smallest * half;
}

// A denormal operand: 2^-140 times 2^100 is 2^-40 with denormals kept,
// zero when they read as zero.
float scaled_denormal() {
  volatile float denormal = 0x1p-140f;
  volatile float scale = 0x1p100f;
  return denormal * scale;
}

TEST(ScopedDenormalFlushTest, FlushesWhileItLivesThenTheThreadsModeIsBack) {
  ASSERT_GT(halved_smallest_normal(), 0.0f);
  {
    const ScopedDenormalFlush flush;
    EXPECT_EQ(halved_smallest_normal(), 0.0f);
    EXPECT_EQ(scaled_denormal(), 0.0f);
  }
  EXPECT_GT(halved_smallest_normal(), 0.0f);
  EXPECT_EQ(scaled_denormal(), 0x1p-40f);
}

// A thread that flushes already, by a choice of the program, still does
// after a scope of its own ends.
TEST(ScopedDenormalFlushTest, AThreadThatFlushesAlreadyKeepsFlushing) {
  const ScopedDenormalFlush programs_choice;
  { const ScopedDenormalFlush flush; }
  EXPECT_EQ(halved_smallest_normal(), 0.0f);
}

}  // namespace
}  // namespace oru::audio
