/*
 * Checks when async_changed completes, given sends, a marked-seen version and a dropped sender.
 * Checks that one send or one drop completes every pending wait across copies and subscribers, and
 * that a cancelled wait ends aborted without disturbing another. Checks that thread-pool
 * coroutines following a fast sender end on its last value. Handlers run on an io_context, so
 * completions appear only after poll(io).
 */
#include "varn/common/src/runtime/watch.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "varn/common/src/runtime/testing/run.h"

namespace varn::runtime {
namespace {

using testing::poll;

// done separates a completed wait from a pending one, since changed is false in both.
struct Outcome {
  bool done = false;
  std::error_code ec;
  bool changed = false;
};

// Handlers run on `io`, so poll(io) shows what has completed.
auto record(asio::io_context& io, Outcome& out) {
  return asio::bind_executor(io, [&out](std::error_code ec, bool changed) {
    out = {true, ec, changed};
  });
}

TEST(WatchTest, ChangedReflectsSendsSeenVersionAndSender) {
  struct Case {
    const char* name;
    int sends_before_wait;
    bool mark_seen;
    bool drop_sender_before_wait;
    bool completes_at_once;
    bool changed;
  } cases[] = {
      {"nothing new: waits", 0, false, false, false, false},
      {"unseen send: at once", 1, false, false, true, true},
      {"send already seen: waits", 2, true, false, false, false},
      {"sender gone, nothing new: closed", 0, false, true, true, false},
      {"sender gone after an unseen send: changed first", 1, false, true, true, true},
      {"sender gone after a seen send: closed", 1, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_watch<int>(0);
    // Moved into a unique_ptr so reset() can close the watch at a chosen step of each case.
    auto sender = std::make_unique<WatchSender<int>>(std::move(tx));
    for (int i = 1; i <= c.sends_before_wait; ++i) sender->send(i);
    EXPECT_EQ(rx.has_changed(), c.sends_before_wait > 0);
    if (c.mark_seen) {
      // With two sends this returns 2 and marks version 2 seen, so the later wait has nothing
      // newer to report.
      EXPECT_EQ(rx.get_and_update(), c.sends_before_wait);
    }
    if (c.drop_sender_before_wait) sender.reset();
    Outcome out;
    rx.async_changed(record(io, out));
    poll(io);
    // A wait completes at once when the version differs from the seen one or the sender is gone.
    // One unseen send then a drop gives version 1 against seen 0, so it reports changed even
    // though the watch is already closed.
    EXPECT_EQ(out.done, c.completes_at_once);
    if (out.done) {
      EXPECT_EQ(out.changed, c.changed);
    }
  }
}

TEST(WatchTest, OneSendWakesEveryWaiterAndDropWakesWithFalse) {
  asio::io_context io;
  auto [tx, rx] = make_watch<std::string>("pending");
  auto sender = std::make_unique<WatchSender<std::string>>(std::move(tx));
  // Two copies of rx and a fresh subscriber all start at version 0, so all three wait.
  std::vector<WatchReceiver<std::string>> receivers{rx, rx, sender->subscribe()};
  std::vector<Outcome> outs(receivers.size());
  for (size_t i = 0; i < receivers.size(); ++i) receivers[i].async_changed(record(io, outs[i]));
  poll(io);
  for (auto& out : outs) EXPECT_FALSE(out.done);

  sender->send("joined");
  poll(io);
  for (size_t i = 0; i < receivers.size(); ++i) {
    EXPECT_TRUE(outs[i].changed);
    EXPECT_EQ(receivers[i].get_and_update(), "joined");
    // Assigning {} clears the outcome before re-arming, so the result checked after the drop comes
    // from this second wait.
    receivers[i].async_changed(record(io, outs[i] = {}));
  }
  sender.reset();
  poll(io);
  for (size_t i = 0; i < receivers.size(); ++i) {
    ASSERT_TRUE(outs[i].done);
    // Each receiver has marked version 1 seen, so the drop has nothing newer to report.
    EXPECT_FALSE(outs[i].changed);
    EXPECT_TRUE(receivers[i].is_closed());
    EXPECT_EQ(receivers[i].get(), "joined") << "the last value stays readable";
  }
}

TEST(WatchTest, CancelledWaitCompletesAbortedAndOthersStillWake) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(0);
  asio::cancellation_signal signal;
  Outcome cancelled, other;
  rx.async_changed(asio::bind_cancellation_slot(signal.slot(), record(io, cancelled)));
  rx.async_changed(record(io, other));
  // Emitted before the send, so send finds only the uncancelled wait left to wake.
  signal.emit(asio::cancellation_type::terminal);
  tx.send(1);
  poll(io);
  EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);
  EXPECT_TRUE(other.changed);
  // A completion never updates the receiver's seen version, which async_changed captured when the
  // wait started.
  EXPECT_TRUE(rx.has_changed()) << "cancelling marks nothing seen";
}

// Coroutines on a thread pool follow a watch that another thread updates as
// fast as it can; each must see values only grow and end on the last one.
TEST(WatchTest, FollowersOnOtherThreadsEndOnTheLatestValue) {
  constexpr int kFollowers = 4;
  constexpr int kLastValue = 20000;
  asio::thread_pool pool(3);
  auto [tx, rx] = make_watch<int>(0);
  std::atomic<int> finished{0};
  std::vector<int> last_seen(kFollowers, -1);
  std::atomic<bool> went_backwards{false};
  for (int f = 0; f < kFollowers; ++f) {
    asio::co_spawn(
        pool,
        [&, f, follower = rx]() mutable -> asio::awaitable<void> {
          int previous = -1;
          for (;;) {
            int value = follower.get_and_update();
            if (value < previous) went_backwards = true;
            previous = value;
            // Returns false only when the sender is gone and this follower's seen version is the
            // last one, so the final value cannot be skipped.
            if (!co_await follower.async_changed(asio::use_awaitable)) break;
          }
          last_seen[f] = follower.get_and_update();
          ++finished;
        },
        asio::detached);
  }
  // The thread owns tx, so the watch closes when sending ends; that lets every follower's loop end
  // and pool.join return.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kLastValue; ++i) tx.send(i);
  });
  sender.join();
  pool.join();
  EXPECT_EQ(finished, kFollowers);
  EXPECT_FALSE(went_backwards);
  for (int v : last_seen) EXPECT_EQ(v, kLastValue);
}

}  // namespace
}  // namespace varn::runtime
