#include "varn/common/src/runtime/race.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "varn/base/src/result.h"
#include "varn/common/src/runtime/testing/run.h"

namespace varn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_until;
using Outcome = Result<int, std::string>;

// Ends with `outcome` after `delay`; `stopped` tells whether it was
// cancelled where it waited.
asio::awaitable<Outcome> after(std::chrono::milliseconds delay, Outcome outcome,
                               bool* stopped = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (stopped) *stopped = ec == asio::error::operation_aborted;
  if (ec) throw std::system_error(ec);
  co_return outcome;
}

asio::awaitable<Outcome> throws_soon() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("broken");
}

asio::awaitable<Outcome> at_once(int value) {
  co_return value;
}

// What a race gave, for comparing: "none", "value 7" or "failure no".
std::string shown(const std::optional<Outcome>& got) {
  if (!got) return "none";
  return *got ? "value " + std::to_string(**got) : "failure " + got->error();
}

// Runs `body` on a fresh io_context to its end; false when it did not end.
template <class Body>
bool run(Body body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  return run_until(io, [&] { return io.stopped(); });
}

struct RaceOutcome {
  std::string winner;
  bool slow_was_running = false;
  bool slow_gave_nothing = false;
};

asio::awaitable<void> race(RaceOutcome& out) {
  auto executor = co_await asio::this_coro::executor;
  auto notifier = std::make_shared<Notifier>(executor);
  ChildTask<Outcome> slow(executor, after(10s, 1), notifier);
  ChildTask<Outcome> failing(executor, after(1ms, Fail(std::string("no"))), notifier);
  while (!slow.done() && !failing.done()) co_await notifier->wait();
  out.slow_was_running = !slow.done();
  auto result = failing.take();
  out.winner = result && !*result ? result->error() : "?";
  // The loser stops where it waits and still reports that it ended.
  slow.cancel();
  co_await wait_done(slow, *notifier);
  out.slow_gave_nothing = !slow.take().has_value();
}

// The race the room worker runs: the first branch to end is seen at once,
// whether it succeeded or failed, while the other keeps running.
TEST(RaceTest, TheFirstBranchToEndWinsEvenWhenItFailed) {
  RaceOutcome out;
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(race(out)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(out.winner, "no");
  EXPECT_TRUE(out.slow_was_running);
  EXPECT_TRUE(out.slow_gave_nothing);
}

TEST(RaceTest, AWakeUpGivenBeforeTheWaitIsKept) {
  bool woken = false;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    Notifier notifier(co_await asio::this_coro::executor);
    notifier.notify();
    woken = co_await notifier.wait();
  }));
  EXPECT_TRUE(woken);
}

// A deadline wait ends at the deadline, and the notifier's timer is ready for
// the next wait: a wake-up after a missed deadline is not lost.
TEST(RaceTest, ADeadlineWaitLeavesTheNotifierReadyForTheNextWait) {
  std::vector<Notifier::Wake> wakes;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto notifier = std::make_shared<Notifier>(executor);
    wakes.push_back(co_await notifier->wait_until(Notifier::Clock::now() + 5ms));
    ChildTask<Outcome> soon(executor, after(5ms, 1), notifier);
    wakes.push_back(co_await notifier->wait_until(Notifier::Clock::now() + 10s));
    notifier->notify();
    wakes.push_back(co_await notifier->wait_until(Notifier::Clock::now() - 1s));
  }));
  using enum Notifier::Wake;
  EXPECT_EQ(wakes, (std::vector<Notifier::Wake>{kDeadline, kWoken, kWoken}));
}

TEST(RaceTest, ATimeLimitGivesTheFirstOutcome) {
  struct Case {
    const char* name;
    std::chrono::milliseconds task_delay;
    Outcome task_outcome;
    std::chrono::milliseconds limit;
    std::string expected;
    bool task_stopped;
  } cases[] = {
      {"value first", 1ms, 7, 10s, "value 7", false},
      {"failure first", 1ms, Fail(std::string("no")), 10s, "failure no", false},
      {"limit first", 10s, 7, 20ms, "none", true},
      {"no time at all", 10s, 7, 0ms, "none", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Outcome> got;
    bool stopped = false;
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      got = co_await with_time_limit(after(c.task_delay, c.task_outcome, &stopped), c.limit);
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(shown(got), c.expected);
    EXPECT_EQ(stopped, c.task_stopped);
  }
}

TEST(RaceTest, ATaskThatThrowsGivesNothingAtOnce) {
  std::optional<Outcome> got = Outcome(0);
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      run([&]() -> asio::awaitable<void> { got = co_await with_time_limit(throws_soon(), 10s); }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(shown(got), "none");
}

// The task's value is there before done() says so; a take() in between, as
// when a caller looks at a child that has not won, must not carry it off.
TEST(RaceTest, TakeGivesNothingUntilTheTaskIsDone) {
  std::vector<std::string> seen;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto notifier = std::make_shared<Notifier>(executor);
    ChildTask<Outcome> child(executor, at_once(7), notifier);
    while (!child.done()) {
      seen.push_back(shown(child.take()));
      co_await asio::post(executor, asio::use_awaitable);
    }
    seen.push_back(shown(child.take()));
  }));
  // co_spawn runs the task at once and posts its end: one look falls
  // between the two.
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "value 7"}));
}

TEST(RaceTest, CancellingTheCallerOfATimeLimitCancelsTheTask) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool stopped = false;
  bool ended = false;
  asio::co_spawn(
      io, with_time_limit(after(10s, 1, &stopped), 10s),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended = true; }));
  testing::poll(io);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(run_until(io, [&] { return ended && stopped; }));
}

}  // namespace
}  // namespace varn::runtime
