/*
 * Tests check_replay on a ReplayWindow in three ways. Fixed sequences check each verdict and the
 * final next value. Every order of counters 1 to 32 is tried inside one window. Long random runs
 * are compared step by step with ModelWindow, a std::set model of the same rules. Each
 * check_replay call changes the window it is given, so the steps of a case must run in order on
 * one window. Capacity 0 gives a window with no flags, where a counter passes only when it is
 * above every accepted one.
 */
#include "oru/src/crypto/anti_replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace oru::crypto {
namespace {

constexpr auto kAccepted = ReplayVerdict::kAccepted;
constexpr auto kReplayed = ReplayVerdict::kReplayed;

struct Step {
  uint32_t counter;
  ReplayVerdict verdict;
};

TEST(ReplayWindow, Sequences) {
  // One sequence: the window size, each counter in arrival order with its expected verdict, and
  // the value window.next must hold after the last step.
  struct Case {
    const char* what;
    size_t capacity;
    std::vector<Step> steps;
    // Held as uint64_t because accepting 4294967295 leaves next at 4294967296, one past any 32-bit
    // counter, so every later counter is a replay.
    uint64_t next_after;
  };
  const Case cases[] = {
      {"counter 0 is never accepted", 32, {{0, kReplayed}}, 1},
      {"out of order inside the window",
       32,
       {{1, kAccepted}, {3, kAccepted}, {2, kAccepted}, {3, kReplayed}},
       4},
      {"63 ahead slides the window; what slid out is lost",
       32,
       {{1, kAccepted},
        {2, kAccepted},
        {3, kAccepted},
        {67, kAccepted},
        {35, kReplayed},
        {67, kReplayed},
        {36, kAccepted}},
       37},
      {"64 ahead starts over",
       32,
       {{1, kAccepted}, {2, kAccepted}, {3, kAccepted}, {68, kAccepted}, {67, kReplayed}},
       69},
      {"no flags: strictly increasing, gaps allowed",
       0,
       {{7, kAccepted}, {7, kReplayed}, {5, kReplayed}, {9, kAccepted}},
       10},
      {"the last counter closes a window without flags",
       0,
       {{4294967295, kAccepted}, {0, kReplayed}, {1, kReplayed}, {4294967295, kReplayed}},
       4294967296},
      {"the last counter closes a window with flags",
       32,
       {{4294967290, kAccepted},
        {4294967295, kAccepted},
        {4294967291, kAccepted},
        {4294967293, kAccepted},
        {4294967292, kAccepted},
        {4294967294, kAccepted},
        {1, kReplayed},
        {4294967295, kReplayed}},
       4294967296},
  };
  for (const auto& c : cases) {
    auto window = ReplayWindow::with_capacity(c.capacity);
    for (const auto& step : c.steps) {
      EXPECT_EQ(check_replay(window, step.counter), step.verdict) << c.what << ": " << step.counter;
    }
    EXPECT_EQ(window.next, c.next_after) << c.what;
  }
}

TEST(ReplayWindow, AnyOrderInsideTheWindowIsAcceptedExactlyOnce) {
  std::vector<uint32_t> counters(32);
  // Counters 1 to 32. With next at 1, the highest (32) is 31 ahead, below the capacity, so no
  // order makes the window slide and each counter must pass exactly once.
  std::iota(counters.begin(), counters.end(), 1u);
  // A fixed seed, so a failing order can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(counters.begin(), counters.end(), rng);
    auto window = ReplayWindow::with_capacity(32);
    for (uint32_t c : counters) EXPECT_EQ(check_replay(window, c), kAccepted) << c;
    for (uint32_t c : counters) EXPECT_EQ(check_replay(window, c), kReplayed) << c;
    EXPECT_EQ(window.next, 33u);
  }
}

// The window's meaning without its ring buffer: the set of counters accepted
// at or above `next`.
class ModelWindow {
 public:
  explicit ModelWindow(uint64_t capacity) : n_(capacity) {}

  // The rules run in order, with n as the capacity. A counter below next is a replay. One 2n or
  // more ahead empties the set and restarts just past itself. One n or more ahead moves next to
  // counter - n + 1 and drops what falls below. Otherwise, a counter already held is a replay, and
  // a new one is held while next climbs over every held counter it meets. For example, with n =
  // 32, next 4 and counter 67, the counter is 63 ahead, so next becomes 36.
  ReplayVerdict check(uint32_t counter) {
    if (counter < next_) return kReplayed;
    // With n = 0 this holds for every counter at or above next, so a zero capacity only ever
    // restarts, which gives strictly increasing counters with gaps allowed.
    if (counter - next_ >= 2 * n_) {
      accepted_.clear();
      next_ = uint64_t{counter} + 1;
      return kAccepted;
    }
    if (counter - next_ >= n_) {
      next_ = counter - n_ + 1;
      accepted_.erase(accepted_.begin(), accepted_.lower_bound(next_));
    }
    if (!accepted_.insert(counter).second) return kReplayed;
    while (accepted_.erase(next_) == 1) ++next_;
    return kAccepted;
  }
  uint64_t next() const { return next_; }

 private:
  uint64_t n_;
  // Starts at 1, so counter 0 is below it from the first step and is always a replay.
  uint64_t next_ = 1;
  // Holds uint64_t so it can be compared with next_, which may reach 2^32.
  std::set<uint64_t> accepted_;
};

// Runs 20000 arrivals for each of four seeds at capacities 32 and 0, and stops at the first
// verdict or next value that differs from the model.
TEST(ReplayWindow, MatchesTheModelOnRandomArrivals) {
  for (size_t capacity : {size_t{32}, size_t{0}}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      std::mt19937 rng(seed);
      auto window = ReplayWindow::with_capacity(capacity);
      ModelWindow model(capacity);
      for (int step = 0; step < 20000; ++step) {
        // Halfway, jump close to 2^32 to cover the top end too.
        if (step == 10000) {
          // At this point next is far below, so both windows must take this counter as a restart.
          ASSERT_EQ(check_replay(window, 4294967000u), model.check(4294967000u));
        }
        // Mostly near the window (late, inside, just ahead), sometimes far
        // ahead.
        const int64_t offset =
            std::uniform_int_distribution<int64_t>(-40, 100)(rng) + (rng() % 50 == 0 ? 1000 : 0);
        // The extra 1000, added on about one step in 50, lands well past 2n = 64 and forces
        // restarts.
        const int64_t candidate = static_cast<int64_t>(model.next()) + offset;
        // Candidates are skipped rather than wrapped into uint32_t, so near the top only arrivals
        // at or below 4294967295 are tried.
        if (candidate < 0 || candidate > 4294967295) continue;
        const auto counter = static_cast<uint32_t>(candidate);
        ASSERT_EQ(check_replay(window, counter), model.check(counter))
            << "capacity " << capacity << " seed " << seed << " step " << step << " counter "
            << counter;
        ASSERT_EQ(window.next, model.next());
      }
    }
  }
}

}  // namespace
}  // namespace oru::crypto
