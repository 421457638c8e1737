#include "varn/client_lib/src/child_task.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "varn/base/src/result.h"
#include "varn/common/src/runtime/testing/run.h"

namespace varn::client {
namespace {

using namespace std::chrono_literals;
using runtime::testing::run_until;

asio::awaitable<Result<int, std::string>> after(std::chrono::milliseconds delay,
                                                Result<int, std::string> outcome) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return outcome;
}

// The race the room worker runs: the first branch to end is seen at once,
// whether it succeeded or failed, while the other keeps running.
struct RaceOutcome {
  std::string winner;
  bool slow_was_running = false;
  bool slow_gave_nothing = false;
};

asio::awaitable<void> race(RaceOutcome& out) {
  auto executor = co_await asio::this_coro::executor;
  auto notifier = std::make_shared<Notifier>(executor);
  ChildTask<Result<int, std::string>> slow(executor, after(10s, 1), notifier);
  ChildTask<Result<int, std::string>> failing(executor, after(1ms, Fail(std::string("no"))),
                                              notifier);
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
TEST(ChildTask, TheFirstBranchToEndWinsEvenWhenItFailed) {
  asio::io_context io;
  RaceOutcome out;
  asio::co_spawn(io, race(out), asio::detached);
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(io, [&] { return io.stopped(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(out.winner, "no");
  EXPECT_TRUE(out.slow_was_running);
  EXPECT_TRUE(out.slow_gave_nothing);
}

asio::awaitable<void> notify_then_wait(bool& woken) {
  Notifier notifier(co_await asio::this_coro::executor);
  notifier.notify();
  woken = co_await notifier.wait();
}

TEST(ChildTask, AWakeUpGivenBeforeTheWaitIsKept) {
  asio::io_context io;
  bool woken = false;
  asio::co_spawn(io, notify_then_wait(woken), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return io.stopped(); }));
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace varn::client
