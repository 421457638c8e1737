#include "oru/src/audio/position_timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace oru::audio {
namespace {

using namespace std::chrono_literals;
using Clock = PositionTimer::Clock;

TEST(PositionTimerTest, UpdatesFollowTheIntervalCaughtUpAtMostOnce) {
  struct Step {
    Clock::duration at;  // since creation
    bool due;
  };
  const Step steps[] = {
      {0ms, false},          // not strictly after creation
      {1ns, true},           // the first update
      {500ms, false},        //
      {1000ms, false},       // the deadline itself is not past
      {1000ms + 1ns, true},  // next deadline 2 s
      {10s, true},           // a long pause: once, next due at 11 s
      {10s + 999ms, false},  //
      {11s + 1ns, true},     //
  };
  const auto t0 = Clock::now();
  PositionTimer timer(1000, t0);
  EXPECT_TRUE(timer.periodic());
  for (const auto& step : steps) {
    EXPECT_EQ(timer.due(t0 + step.at), step.due)
        << std::chrono::duration_cast<std::chrono::nanoseconds>(step.at).count();
  }
}

TEST(PositionTimerTest, ZeroTurnsPeriodicUpdatesOff) {
  const auto t0 = Clock::now();
  PositionTimer timer(0, t0);
  EXPECT_FALSE(timer.periodic());
  EXPECT_FALSE(timer.due(t0 + 1000h));
}

// Intervals too long for the clock saturate instead of overflowing: one
// update at the start, then none.
TEST(PositionTimerTest, HugeIntervalsSaturate) {
  for (uint64_t interval_ms : {UINT64_MAX, uint64_t{1} << 60, uint64_t{9'223'372'036'854}}) {
    SCOPED_TRACE(interval_ms);
    const auto t0 = Clock::now();
    PositionTimer timer(interval_ms, t0);
    EXPECT_TRUE(timer.due(t0 + 1ns));
    EXPECT_FALSE(timer.due(t0 + 1000h));
    EXPECT_FALSE(timer.due(Clock::time_point::max()));
  }
}

}  // namespace
}  // namespace oru::audio
