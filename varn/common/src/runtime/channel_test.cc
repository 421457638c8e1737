/*
 * Tests for the channel: ordering and the end seen after the last sender goes, close(), bounded
 * dropping, receiver destruction, cancellation, ready notifications, and races between producer
 * threads and one consumer. Single-threaded tests bind each completion to an io_context through
 * record() and run poll(io) to see what has completed, so they can check that nothing completes
 * inline. The threaded tests build their input with start_producers() and check it with
 * expect_each_item_once_in_order(), whose numbering lets each item name its producer and position.
 */
#include "varn/common/src/runtime/channel.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/runtime/testing/run.h"

namespace varn::runtime {
namespace {

using testing::poll;
using testing::run_until;
using varn::testing::error_of;

// What one receive completed with.
struct Outcome {
  // Tells "not completed yet" apart from a completion with no error and nullopt, which is how the
  // end arrives.
  bool done = false;
  std::error_code ec;
  std::optional<int> item;
};

// Handlers run on `io`, so poll(io) shows what has completed.
auto record(asio::io_context& io, Outcome& out) {
  // Binding the handler to io means it runs only when the test polls io, never inside
  // async_receive or send.
  return asio::bind_executor(io, [&out](std::error_code ec, std::optional<int> item) {
    out = {true, ec, item};
  });
}

// Producer p sends p * per_producer + 0, 1, ... from its own thread.
std::vector<std::thread> start_producers(const Sender<int>& tx, int producers, int per_producer) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    // Each thread holds its own copy of the sender, counted as a sender, so the channel ends only
    // once every thread has finished and the caller's sender is gone too.
    threads.emplace_back([p, per_producer, sender = tx]() mutable {
      for (int i = 0; i < per_producer; ++i) sender.send(p * per_producer + i);
    });
  }
  return threads;
}

// Every item of start_producers arrived once, each producer's in order.
void expect_each_item_once_in_order(const std::vector<int>& received, int producers,
                                    int per_producer) {
  // Checking the count first means a missing or extra item fails here, not as a confusing order
  // failure in the loop.
  ASSERT_EQ(received.size(), size_t(producers * per_producer));
  std::vector<int> next(producers, 0);
  for (int item : received) {
    // With per_producer 5000, item 10003 gives p = 2 and position 3, so next[2] must be 3 at that
    // point.
    int p = item / per_producer;
    ASSERT_EQ(item % per_producer, next[p]) << "producer " << p << " out of order";
    ++next[p];
  }
}

TEST(ChannelTest, DeliversInOrderThenEndsOnEveryLaterReceive) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  for (int i : {1, 2, 3}) ASSERT_TRUE(tx.send(i));
  { Sender<int> gone = std::move(tx); }

  std::vector<std::optional<int>> got;
  for (int i = 0; i < 5; ++i) {
    Outcome out;
    rx.async_receive(record(io, out));
    EXPECT_FALSE(out.done) << "completions are posted, never run inline";
    poll(io);
    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.ec);
    got.push_back(out.item);
  }
  // Three items, then nullopt for the fourth receive and again for the fifth, because
  // no_more_items() stays true once the senders are gone.
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
}

TEST(ChannelTest, EndsOnlyWhenTheLastSenderCopyIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  // Kept in a unique_ptr so the copy can be destroyed at a chosen point with reset().
  auto copy = std::make_unique<Sender<int>>(tx);
  Outcome out;
  rx.async_receive(record(io, out));
  { Sender<int> gone = std::move(tx); }
  poll(io);
  EXPECT_FALSE(out.done) << "a copy of the sender is still alive";

  ASSERT_TRUE(copy->send(7));
  poll(io);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.item, 7);

  // Assigning {} clears the earlier outcome before the same Outcome is bound again.
  rx.async_receive(record(io, out = {}));
  copy.reset();
  poll(io);
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.ec);
  EXPECT_EQ(out.item, std::nullopt);
}

TEST(ChannelTest, WaitingReceivesAreServedOneItemEachInArrivalOrder) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  std::vector<Outcome> outs(3);
  for (auto& out : outs) rx.async_receive(record(io, out));
  for (int i : {10, 20, 30}) tx.send(i);
  poll(io);
  for (size_t i = 0; i < outs.size(); ++i) {
    ASSERT_TRUE(outs[i].done);
    EXPECT_EQ(outs[i].item, 10 * static_cast<int>(i + 1));
  }
  // Each send found a waiting receive and handed its item over directly, so nothing was queued.
  EXPECT_EQ(rx.size(), 0u);
}

TEST(ChannelTest, TryReceiveTellsEmptyFromEnded) {
  auto [tx, rx] = make_channel<int>();
  auto first = rx.try_receive();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), TryReceiveError::kEmpty);
  tx.send(5);
  { Sender<int> gone = std::move(tx); }
  auto second = rx.try_receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 5);
  auto third = rx.try_receive();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), TryReceiveError::kEnded);
}

TEST(ChannelTest, ClosingKeepsQueuedItemsButRefusesNewOnes) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  tx.send(1);
  // An item is still queued, so close() returns before ending waiters or firing a notification.
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  std::vector<std::optional<int>> got;
  for (int i = 0; i < 2; ++i) {
    Outcome out;
    rx.async_receive(record(io, out));
    poll(io);
    got.push_back(out.item);
  }
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

TEST(ChannelTest, BoundedChannelDropsTheOldestAndCountsIt) {
  auto [tx, rx] = make_channel<int>(3);
  // Capacity 3 with sends 1 to 7: each of sends 4 to 7 drops the oldest item (1, 2, 3, 4), leaving
  // 5, 6, 7 and a drop count of 4.
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 3u);
  EXPECT_EQ(rx.dropped(), 4u);
  std::vector<int> got;
  while (auto item = rx.try_receive()) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<int>{5, 6, 7}));
  // Taking makes room again: nothing more is dropped until it is full.
  for (int i = 8; i <= 10; ++i) tx.send(i);
  // Sends 8, 9, 10 fill the three emptied slots without dropping; send 11 then drops 8, so the
  // oldest left is 9.
  EXPECT_EQ(rx.dropped(), 4u);
  tx.send(11);
  EXPECT_EQ(rx.dropped(), 5u);
  auto oldest = rx.try_receive();
  ASSERT_RESULT_OK(oldest);
  EXPECT_EQ(*oldest, 9);
}

TEST(ChannelTest, BoundedChannelHandsItemsToWaitingReceivesWithoutDropping) {
  asio::io_context io;
  // Capacity 1: sends 1 and 2 go straight to the two waiting receives and never touch the queue,
  // so only send 4 must drop (item 3).
  auto [tx, rx] = make_channel<int>(1);
  Outcome first;
  Outcome second;
  rx.async_receive(record(io, first));
  rx.async_receive(record(io, second));
  tx.send(1);
  tx.send(2);
  tx.send(3);  // queued: the one slot
  poll(io);
  EXPECT_EQ(first.item, 1);
  EXPECT_EQ(second.item, 2);
  EXPECT_EQ(rx.dropped(), 0u);
  tx.send(4);
  EXPECT_EQ(rx.dropped(), 1u);
  auto queued = rx.try_receive();
  ASSERT_RESULT_OK(queued);
  EXPECT_EQ(*queued, 4);
}

TEST(ChannelTest, BoundedChannelReleasesDroppedItems) {
  // Items are shared_ptr so a weak_ptr can show when the channel destroys a dropped item.
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(2);
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watched = first;
  tx.send(std::move(first));
  tx.send(std::make_shared<int>(2));
  EXPECT_FALSE(watched.expired());
  tx.send(std::make_shared<int>(3));
  // The third send into a full queue of two drops the first item; send destroys it after
  // unlocking, before returning.
  EXPECT_TRUE(watched.expired());
}

TEST(ChannelTest, DroppingTheReceiverFailsSendsAndAbortsWaits) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  // Moved into a unique_ptr so the receiver can be destroyed while a receive waits.
  auto receiver = std::make_unique<Receiver<int>>(std::move(rx));
  Outcome out;
  receiver->async_receive(record(io, out));
  receiver.reset();
  poll(io);
  ASSERT_TRUE(out.done);
  EXPECT_EQ(out.ec, asio::error::operation_aborted);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(ChannelTest, CancelledReceiveTakesNothingAndTheNextReceiveGetsTheItem) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  asio::cancellation_signal signal;
  Outcome cancelled, next;
  rx.async_receive(asio::bind_cancellation_slot(signal.slot(), record(io, cancelled)));
  rx.async_receive(record(io, next));
  // The emit removes the first waiter through cancel_waiter, so the later send pops the second
  // waiter and gives it the item.
  signal.emit(asio::cancellation_type::terminal);
  tx.send(1);
  poll(io);
  EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);
  EXPECT_EQ(cancelled.item, std::nullopt);
  EXPECT_EQ(next.item, 1);
}

TEST(ChannelTest, CancellingAfterTheItemWasHandedOverStillDeliversIt) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  asio::cancellation_signal signal;
  Outcome out;
  rx.async_receive(asio::bind_cancellation_slot(signal.slot(), record(io, out)));
  tx.send(9);
  signal.emit(asio::cancellation_type::terminal);  // too late: the item is on its way
  poll(io);
  EXPECT_FALSE(out.ec);
  EXPECT_EQ(out.item, 9);
}

// What happens to a channel with an armed ready notification, how often it
// fires, and what try_receive finds after it: the queued items, then `then`.
struct ReadyCase {
  const char* name;
  // The sender is optional so a case can destroy it with reset(); the copy case dereferences it.
  std::function<void(std::optional<Sender<int>>&, Receiver<int>&)> act;
  int fired;
  std::vector<int> queued;
  TryReceiveError then;
};

TEST(ChannelTest, ReadyNotificationFiresOnceOnAnItemOrTheEnd) {
  // "two sends" fires once: the first send takes on_ready, so the second finds it empty. A copy
  // going only lowers the sender count from 2 to 1, so nothing fires.
  const ReadyCase cases[] = {
      {"two sends",
       [](auto& tx, auto&) { tx->send(7), tx->send(8); },
       1,
       {7, 8},
       TryReceiveError::kEmpty},
      {"last sender gone", [](auto& tx, auto&) { tx.reset(); }, 1, {}, TryReceiveError::kEnded},
      {"close", [](auto&, auto& rx) { rx.close(); }, 1, {}, TryReceiveError::kEnded},
      {"a copy of the sender gone",
       [](auto& tx, auto&) { Sender<int> copy = *tx; },
       0,
       {},
       TryReceiveError::kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx_, rx] = make_channel<int>();
    // The structured binding tx_ is moved into an optional that the cases can reset.
    std::optional<Sender<int>> tx(std::move(tx_));
    int fired = 0;
    ASSERT_TRUE(rx.notify_when_ready([&] { ++fired; }));
    c.act(tx, rx);
    EXPECT_EQ(fired, c.fired);
    for (int expected : c.queued) {
      auto item = rx.try_receive();
      ASSERT_RESULT_OK(item);
      EXPECT_EQ(*item, expected);
    }
    // After the queued items, kEmpty means senders remain and kEnded means the channel has ended.
    EXPECT_EQ(error_of(rx.try_receive()), c.then);
  }
}

TEST(ChannelTest, ReadyNotificationIsRefusedWhenReadyAndReplacedOrDroppedOtherwise) {
  auto [tx, rx] = make_channel<int>();
  int first = 0;
  int second = 0;
  ASSERT_TRUE(rx.notify_when_ready([&] { ++first; }));
  ASSERT_TRUE(rx.notify_when_ready([&] { ++second; }));  // replaces the first
  tx.send(1);
  // The second call replaced the first, so only the second counted the item.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(rx.notify_when_ready([&] { ++first; })) << "an item is queued";
  ASSERT_TRUE(rx.try_receive());

  {
    auto [tx2, rx2] = make_channel<int>();
    ASSERT_TRUE(rx2.notify_when_ready([&] { ++first; }));
    // Destroying this receiver discards its armed notification without calling it.
    Receiver<int> gone = std::move(rx2);
  }
  EXPECT_EQ(first, 0) << "a dropped receiver never notifies";

  { Sender<int> gone = std::move(tx); }
  // The last sender is gone and the queue was drained earlier, so arming is refused.
  EXPECT_FALSE(rx.notify_when_ready([&] { ++first; })) << "the channel has ended";
}

// A consumer that only polls and re-arms, against producers on other threads:
// every item arrives exactly once, each producer's in order, and the end is
// seen (no wake-up is lost between an empty poll and the arming).
TEST(ChannelTest, PollingConsumerWokenByNotificationsLosesNothing) {
  constexpr int kProducers = 3;
  constexpr int kItemsPerProducer = 5000;
  auto [tx, rx] = make_channel<int>();
  std::mutex mutex;
  std::condition_variable woken;
  bool ready = false;
  // The producer threads copy the sender before the test's own sender is destroyed, so the channel
  // cannot end early.
  std::vector<std::thread> producers = start_producers(tx, kProducers, kItemsPerProducer);
  { Sender<int> gone = std::move(tx); }

  std::vector<int> received;
  for (;;) {
    auto item = rx.try_receive();
    if (item) {
      received.push_back(*item);
      continue;
    }
    if (item.error() == TryReceiveError::kEnded) break;
    // If an item or the end arrives between the empty try_receive and this call, arming is refused
    // and the loop polls again, so that wake-up is not lost.
    bool armed = rx.notify_when_ready([&] {
      std::lock_guard lock(mutex);
      ready = true;
      woken.notify_one();
    });
    if (!armed) continue;
    std::unique_lock lock(mutex);
    // The ready flag, set under the mutex, covers a notification that fires before this thread
    // starts waiting.
    ASSERT_TRUE(woken.wait_for(lock, std::chrono::seconds(20), [&] { return ready; }));
    ready = false;
  }
  for (auto& t : producers) t.join();
  expect_each_item_once_in_order(received, kProducers, kItemsPerProducer);
}

TEST(ChannelTest, CancelledCoroutineLeavesTheItemInTheChannel) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>();
  asio::cancellation_signal signal;
  std::exception_ptr ended;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // With use_awaitable an operation_aborted completion throws, so the next line is reached
        // only if an item arrives.
        co_await rx.async_receive(asio::use_awaitable);
        ADD_FAILURE() << "the receive was cancelled before any item arrived";
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        ended = e;
        finished = true;
      }));
  poll(io);
  signal.emit(asio::cancellation_type::terminal);
  poll(io);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(ended) << "cancellation surfaces as operation_aborted";
  tx.send("kept");
  // Cancellation removed the waiter, so the send queues the item and try_receive finds it.
  auto item = rx.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, "kept");
}

// Producers on their own threads race one consumer that keeps cancelling its
// receives at random points; every item must arrive exactly once and each
// producer's items in order.
TEST(ChannelTest, ManyProducersAndCancellingConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kItemsPerProducer = 3000;
  asio::thread_pool pool(3);
  // The strand runs every completion, every receive_next call and every emit, so received, attempt
  // and signal need no lock.
  auto strand = asio::make_strand(pool);
  auto [tx, rx] = make_channel<int>();

  std::vector<int> received;
  std::atomic<bool> ended{false};
  asio::cancellation_signal signal;
  int attempt = 0;
  // Each completion starts the next receive, until one completes with no error and nullopt, which
  // means the end.
  std::function<void()> receive_next = [&] {
    rx.async_receive(asio::bind_cancellation_slot(
        signal.slot(),
        asio::bind_executor(strand, [&](std::error_code ec, std::optional<int> item) {
          if (!ec && !item) {
            ended = true;
            return;
          }
          if (item) received.push_back(*item);
          receive_next();
        })));
    // Every third receive posts a terminal cancel to the strand. The receive may still be waiting
    // when it fires, or its item may already have been handed over and is then delivered anyway.
    if (++attempt % 3 == 0) {
      asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    }
  };
  asio::post(strand, receive_next);

  std::vector<std::thread> producers = start_producers(tx, kProducers, kItemsPerProducer);
  { Sender<int> gone = std::move(tx); }
  for (auto& t : producers) t.join();
  // ended is set on a pool thread, so it is atomic. The deadline bounds the wait if the end never
  // arrives.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits for the pool's remaining handlers before received is read.
  pool.join();
  ASSERT_TRUE(ended);
  expect_each_item_once_in_order(received, kProducers, kItemsPerProducer);
}

}  // namespace
}  // namespace varn::runtime
