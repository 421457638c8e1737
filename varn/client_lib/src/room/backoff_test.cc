#include "varn/client_lib/src/room/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace varn::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr float kFactorOne = 0.5f;  // 0.9 + 0.2 * 0.5

TEST(NextReconnectDelay, QuickFailuresClimbTheTableAndStayAtItsTop) {
  const Clock::time_point start = Clock::now();
  BackoffState state{0, start - 5s};  // a new room
  Clock::time_point now = start;
  std::vector<milliseconds> delays;
  for (int attempt = 0; attempt < 9; ++attempt) {
    auto delay = next_reconnect_delay(state, now, kFactorOne);
    delays.push_back(std::chrono::round<milliseconds>(delay));
    now += delay + 10ms;  // each attempt fails quickly
  }
  const std::vector<milliseconds> expected = {0ms,    100ms,  200ms,  200ms, 500ms,
                                              1000ms, 2000ms, 2000ms, 2000ms};
  EXPECT_EQ(delays, expected);
  EXPECT_EQ(state.level, 6u);
}

TEST(NextReconnectDelay, QuietTimeLowersTheLevelByOnePerWholeFiveSeconds) {
  struct Case {
    uint64_t level;
    milliseconds quiet;  // since the previous attempt began
    milliseconds delay;
    uint64_t new_level;
  };
  const Case cases[] = {
      {3, 0ms, 500ms, 4},                                      // up one
      {3, 4999ms, 500ms, 4},                                   // not yet a whole period
      {3, 5000ms, 200ms, 3},                                   // an attempt of 5 s keeps the level
      {3, 12000ms, 200ms, 2},                                  // two periods
      {6, 29000ms, 100ms, 1},                                  // top level after 29 s of connection
      {6, 40000ms, 0ms, 0},                                    // a connection that stayed up 40 s
      {std::numeric_limits<uint64_t>::max(), 0ms, 2000ms, 6},  // saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " after " << c.quiet.count() << " ms");
    const Clock::time_point now = Clock::now();
    BackoffState state{c.level, now - c.quiet};
    auto delay = next_reconnect_delay(state, now, kFactorOne);
    EXPECT_EQ(std::chrono::round<milliseconds>(delay), c.delay);
    EXPECT_EQ(state.level, c.new_level);
    // The next quiet time counts from when this attempt begins.
    EXPECT_EQ(state.last_attempt, now + delay);
  }
}

TEST(NextReconnectDelay, RandomFactorScalesBetweenNinetyAndOneHundredTenPercent) {
  const Clock::time_point now = Clock::now();
  struct Case {
    float random_unit;
    nanoseconds delay;
  };
  // Level 4 (1 s), drawn at the ends and the middle of the range.
  for (const Case& c : {Case{0.0f, 900ms}, Case{0.5f, 1000ms}, Case{1.0f, 1100ms}}) {
    BackoffState state{4, now};
    auto delay = next_reconnect_delay(state, now, c.random_unit);
    EXPECT_NEAR(static_cast<double>(delay.count()), static_cast<double>(c.delay.count()), 1e3)
        << c.random_unit;
  }
}

}  // namespace
}  // namespace varn::client
