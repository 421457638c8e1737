/*
 * Checks AsyncMutex against its stated rules: the permit passes to waiters in arrival order with
 * no barging, and a waiter cancelled while queued gets operation_aborted and an empty guard. Under
 * contention with cancellations on a thread pool, the section must stay exclusive and the permit
 * must end free. The first two tests run handlers only when poll drains the io_context, so each
 * step can be checked between polls.
 */
#include "varn/common/src/runtime/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <vector>

#include "varn/common/src/runtime/testing/run.h"

namespace varn::runtime {
namespace {

using testing::poll;

TEST(AsyncMutexTest, WaitersGetThePermitInArrivalOrderWithoutBarging) {
  asio::io_context io;
  AsyncMutex mutex;
  // Holding the permit first makes all four async_lock calls queue.
  AsyncMutex::Guard first = mutex.try_lock();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::vector<AsyncMutex::Guard> held(4);
  for (int i = 0; i < 4; ++i) {
    mutex.async_lock(asio::bind_executor(io, [&, i](std::error_code ec, AsyncMutex::Guard g) {
      EXPECT_FALSE(ec);
      order.push_back(i);
      held[i] = std::move(g);
    }));
  }
  first.unlock();
  // unlock handed the permit to waiter 0 without clearing locked, so try_lock fails even though
  // waiter 0's handler has not run yet.
  EXPECT_FALSE(mutex.try_lock()) << "the permit went to the oldest waiter, not to a newcomer";
  poll(io);
  EXPECT_EQ(order, (std::vector<int>{0}));
  for (int i = 0; i < 3; ++i) {
    // Each unlock passes the permit to the next queued waiter, and poll then runs that waiter's
    // handler.
    held[i].unlock();
    poll(io);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  held[3].unlock();
  // With nobody queued, the last unlock clears locked.
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueWithAnEmptyGuard) {
  asio::io_context io;
  AsyncMutex mutex;
  AsyncMutex::Guard holder = mutex.try_lock();
  asio::cancellation_signal signal;
  std::error_code cancelled_ec;
  // Starts true so the check fails if the cancelled handler never ran.
  bool cancelled_got_guard = true;
  bool next_got_guard = false;
  mutex.async_lock(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](std::error_code ec, AsyncMutex::Guard g) {
        cancelled_ec = ec;
        cancelled_got_guard = static_cast<bool>(g);
      })));
  mutex.async_lock(asio::bind_executor(
      io, [&](std::error_code, AsyncMutex::Guard g) { next_got_guard = static_cast<bool>(g); }));
  // Cancelling while the holder still has the permit keeps the first waiter queued, so it is
  // removed rather than handed the permit.
  signal.emit(asio::cancellation_type::terminal);
  holder.unlock();
  poll(io);
  EXPECT_EQ(cancelled_ec, asio::error::operation_aborted);
  EXPECT_FALSE(cancelled_got_guard);
  EXPECT_TRUE(next_got_guard);
  // The second handler's guard is destroyed when the handler returns, which releases the permit.
  EXPECT_FALSE(mutex.is_locked()) << "the guard was dropped by its handler";
}

// Coroutines on a thread pool contend for the mutex while a canceller
// cancels some of them at random points; the section must stay exclusive and
// the permit must never leak.
TEST(AsyncMutexTest, ExclusiveUnderContentionAndCancellation) {
  constexpr int kWorkers = 24;
  constexpr int kRounds = 200;
  asio::thread_pool pool(3);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> entries{0};
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  // Each coroutine runs on its own strand and its cancellation is emitted through that strand, so
  // emit never runs alongside the coroutine it cancels.
  std::vector<asio::strand<asio::thread_pool::executor_type>> strands;
  for (int w = 0; w < kWorkers; ++w) {
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    strands.push_back(asio::make_strand(pool.get_executor()));
  }
  std::atomic<int> finished{0};
  for (int w = 0; w < kWorkers; ++w) {
    asio::co_spawn(
        strands[w],
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.async_lock(asio::use_awaitable);
            if (inside.fetch_add(1) != 0) overlap = true;
            ++entries;
            inside.fetch_sub(1);
          }
        },
        asio::bind_cancellation_slot(signals[w]->slot(), [&](std::exception_ptr) { ++finished; }));
  }
  // Every third worker is cancelled: w = 0, 3, ..., 21, which is eight of the 24.
  for (int w = 0; w < kWorkers; w += 3) {
    asio::post(strands[w], [&, w] { signals[w]->emit(asio::cancellation_type::terminal); });
  }
  pool.join();
  // The completion handler runs for finished and cancelled coroutines alike, so all 24 must be
  // counted.
  EXPECT_EQ(finished, kWorkers);
  EXPECT_FALSE(overlap);
  EXPECT_GT(entries, 0);
  EXPECT_FALSE(mutex.is_locked()) << "a cancelled waiter kept the permit";
}

}  // namespace
}  // namespace varn::runtime
