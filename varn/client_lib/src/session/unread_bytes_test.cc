#include "varn/client_lib/src/session/unread_bytes.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <thread>

#include "varn/client_lib/src/connection_pool/connection_pool.h"
#include "varn/client_lib/src/ground/pool_runtime.h"
#include "varn/common/src/runtime/testing/run.h"

namespace varn::client {
namespace {

constexpr uint64_t kOverhead = kUnreadMessageOverheadBytes;

std::shared_ptr<UnreadBytes> unread_without_pool(uint64_t limit) {
  return std::make_shared<UnreadBytes>(limit, std::weak_ptr<PoolRuntime>());
}

TEST(UnreadBytes, RoomForMoreByWhatWaits) {
  struct Case {
    uint64_t waiting;
    uint64_t more;
    bool room;
  };
  // Limit 100.
  const Case cases[] = {
      {0, 0, true},  {0, 500, true},  // nothing waits: anything fits
      {99, 0, true}, {60, 39, true}, {60, 40, false}, {100, 0, false}, {1, 99, false},
  };
  for (const Case& c : cases) {
    auto unread = unread_without_pool(100);
    auto share = c.waiting ? unread->add(c.waiting) : nullptr;
    EXPECT_EQ(unread->has_room(c.more), c.room) << c.waiting << " + " << c.more;
  }
}

TEST(UnreadBytes, MessagesCountWhilePutTogetherAndUntilTaken) {
  auto unread = unread_without_pool(1000);
  auto datagram = unread->add(30);
  std::shared_ptr<UnreadBytes::Share> message;
  {
    UnreadBytes::Assembly assembly(unread, 1);
    assembly.grow(50);
    assembly.grow(20);
    EXPECT_EQ(unread->count(), 100u);
    message = assembly.take();
    EXPECT_EQ(unread->count(), 100u + kOverhead);
    assembly.grow(7);  // a message left unfinished goes with its reader
  }
  EXPECT_EQ(unread->count(), 100u + kOverhead);
  datagram.reset();
  EXPECT_EQ(unread->count(), 70u + kOverhead);
  message.reset();
  EXPECT_EQ(unread->count(), 0u);
}

TEST(UnreadBytes, DeliveringWaitsWhileMessagesAreUnreadPastTheLimit) {
  auto unread = unread_without_pool(100);
  UnreadBytes::Assembly assembly(unread, 1);
  assembly.grow(150);
  EXPECT_TRUE(unread->may_deliver());  // nothing unread: a large message goes
  auto large = assembly.take();
  assembly.grow(1);
  EXPECT_FALSE(unread->may_deliver());
  large.reset();
  EXPECT_TRUE(unread->may_deliver());
}

// The pool thread of a test: the readers' waits run on `io`, which the test
// runs until nothing more is ready, so that a reader still waiting is a
// fact rather than a timeout.
struct TestPool {
  asio::io_context io;
  std::shared_ptr<PoolRuntime> runtime = std::make_shared<PoolRuntime>(io.get_executor());

  std::shared_ptr<UnreadBytes> unread(uint64_t limit) {
    return std::make_shared<UnreadBytes>(limit, runtime);
  }
  // Runs what is ready, and what that makes ready, until the pool is idle.
  void settle() { runtime::testing::poll(io); }
  // Starts `wait` on the pool; the flag is set once it returns.
  std::shared_ptr<bool> start(std::function<asio::awaitable<void>()> wait) {
    auto done = std::make_shared<bool>(false);
    EXPECT_TRUE(runtime->spawn([](std::function<asio::awaitable<void>()> wait,
                                  std::shared_ptr<bool> done) -> asio::awaitable<void> {
      co_await wait();
      *done = true;
    }(std::move(wait), done)));
    settle();
    return done;
  }
  std::shared_ptr<bool> wait_for_room(const std::shared_ptr<UnreadBytes>& unread,
                                      UnreadBytes::Assembly& reader) {
    return start([&]() -> asio::awaitable<void> { co_await unread->wait_for_room(reader); });
  }
  std::shared_ptr<bool> wait_to_deliver(const std::shared_ptr<UnreadBytes>& unread,
                                        UnreadBytes::Assembly& reader) {
    return start([&]() -> asio::awaitable<void> { co_await unread->wait_to_deliver(reader); });
  }
};

// A reader waits while the count is at the limit and goes on once the
// program takes enough; the wait tells whether it held the reader back.
TEST(UnreadBytes, AReaderWaitsUntilTheProgramReads) {
  TestPool pool;
  auto unread = pool.unread(100);
  auto first = unread->add(60);
  auto second = unread->add(45);
  UnreadBytes::Assembly assembly(unread, 1);
  bool waited = false;
  auto wait = [&]() -> asio::awaitable<void> { waited = co_await unread->wait_for_room(assembly); };
  auto went_on = pool.start(wait);
  EXPECT_FALSE(*went_on);
  second.reset();  // 60 < 100
  pool.settle();
  EXPECT_TRUE(*went_on);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(*pool.start(wait));
  EXPECT_FALSE(waited);
}

// A wait behind the senders' own half messages, with nothing delivered
// unread, is no hold of the program's: else a member could make her
// streams look held back by sending halves.
TEST(UnreadBytes, AWaitBehindHalfMessagesAloneIsNoHoldOfTheProgram) {
  TestPool pool;
  auto unread = pool.unread(100);
  UnreadBytes::Assembly leader(unread, 1);
  UnreadBytes::Assembly parked(unread, 1);
  leader.grow(150);
  bool held_back = true;
  auto went_on = pool.start(
      [&]() -> asio::awaitable<void> { held_back = co_await unread->wait_for_room(parked); });
  EXPECT_FALSE(*went_on);
  EXPECT_FALSE(unread->program_leaves_unread());
  leader.stop();
  pool.settle();
  EXPECT_TRUE(*went_on);
  EXPECT_FALSE(held_back);
}

// Past the limit with nothing delivered, the reader holding part of a
// message leads and finishes it; the other waits until the program has
// read what the leader delivered.
TEST(UnreadBytes, OneReaderLeadsPastTheLimit) {
  TestPool pool;
  auto unread = pool.unread(100);
  UnreadBytes::Assembly a(unread, 1);
  UnreadBytes::Assembly b(unread, 1);
  a.grow(70);
  b.grow(40);
  auto b_went_on = pool.wait_for_room(unread, b);
  ASSERT_TRUE(*b_went_on);  // b leads
  auto a_went_on = pool.wait_for_room(unread, a);
  EXPECT_FALSE(*a_went_on);
  b.grow(10);
  auto delivered = b.take();  // b's message is whole: it leads no more
  pool.settle();
  EXPECT_FALSE(*a_went_on);  // 50 + overhead unread, past the limit
  delivered.reset();         // the program reads it: a leads
  pool.settle();
  EXPECT_TRUE(*a_went_on);
}

// A member that sends half of a message and stops holds its own lead for
// ever: the half messages fill the limit, nothing is delivered for the
// program to read, and yet another member's reader goes on at once. The
// stalled member's other streams wait, with part of a message or none.
TEST(UnreadBytes, AStalledLeadHoldsUpOnlyItsOwnPeer) {
  TestPool pool;
  auto unread = pool.unread(100);
  UnreadBytes::Assembly stalled(unread, 1);
  UnreadBytes::Assembly half(unread, 1);
  UnreadBytes::Assembly fresh(unread, 1);
  UnreadBytes::Assembly other(unread, 2);
  UnreadBytes::Assembly other_half(unread, 3);
  stalled.grow(60);
  half.grow(50);
  other_half.grow(1);
  ASSERT_TRUE(*pool.wait_for_room(unread, stalled));  // leads, then waits on the network
  auto half_went_on = pool.wait_for_room(unread, half);
  auto fresh_went_on = pool.wait_for_room(unread, fresh);
  EXPECT_TRUE(*pool.wait_for_room(unread, other));
  EXPECT_TRUE(*pool.wait_for_room(unread, other_half));
  EXPECT_FALSE(*half_went_on);
  EXPECT_FALSE(*fresh_went_on);
}

// Past the limit a peer's half-read messages complete one at a time, in
// the order their readers began to wait, and a reader with nothing of a
// message (a new message, or a stream idle between messages) waits until
// none is half read: were it let on first, it would start a new message
// before the older ones, or hold the way while it waits on the network.
TEST(UnreadBytes, APeersLeadsGoFirstComeFirstServed) {
  TestPool pool;
  auto unread = pool.unread(100);
  auto unread_share = unread->add(1);  // nothing goes until the program reads
  UnreadBytes::Assembly idle(unread, 1);
  UnreadBytes::Assembly newer(unread, 1);
  UnreadBytes::Assembly older(unread, 1);
  newer.grow(110);
  older.grow(110);
  auto idle_went_on = pool.wait_for_room(unread, idle);
  auto older_went_on = pool.wait_for_room(unread, older);
  auto newer_went_on = pool.wait_for_room(unread, newer);
  EXPECT_FALSE(*idle_went_on || *older_went_on || *newer_went_on);
  unread_share.reset();  // the program reads: the oldest half message leads
  pool.settle();
  ASSERT_TRUE(*older_went_on);
  EXPECT_FALSE(*newer_went_on);
  EXPECT_FALSE(*idle_went_on);

  older.grow(10);
  auto delivered = older.take();
  pool.settle();
  EXPECT_FALSE(*newer_went_on);
  delivered.reset();  // read: the next half message leads
  pool.settle();
  ASSERT_TRUE(*newer_went_on);
  EXPECT_FALSE(*idle_went_on);

  delivered = newer.take();
  pool.settle();
  EXPECT_FALSE(*idle_went_on);  // a message waits for the program
  delivered.reset();            // none half read, none unread
  pool.settle();
  EXPECT_TRUE(*idle_went_on);
}

// A reader whose stream is stopped (its socket closed) while it waits, at
// the limit or to deliver, goes on at once and sees it is stopped; its
// bytes count no more, so its peer's next reader leads without the program
// reading anything.
TEST(UnreadBytes, AStoppedReaderStopsWaitingAndLetsGoOfItsPart) {
  // The program leaves 1 byte unread, or more than the limit: the stopped
  // reader goes on either way, not because its bytes went.
  for (auto [delivering, left_unread] :
       {std::pair{false, 1}, std::pair{true, 1}, std::pair{false, 200}, std::pair{true, 200}}) {
    TestPool pool;
    auto unread = pool.unread(100);
    auto unread_share = unread->add(left_unread);  // nothing goes until the program reads
    UnreadBytes::Assembly stopped(unread, 1);
    UnreadBytes::Assembly next(unread, 1);
    stopped.grow(150);
    next.grow(10);
    auto stopped_went_on =
        delivering ? pool.wait_to_deliver(unread, stopped) : pool.wait_for_room(unread, stopped);
    auto next_went_on = pool.wait_for_room(unread, next);
    EXPECT_FALSE(*stopped_went_on || *next_went_on) << delivering;
    stopped.stop();
    stopped.stop();  // once
    pool.settle();
    EXPECT_TRUE(*stopped_went_on) << delivering;
    EXPECT_TRUE(stopped.stopped());
    EXPECT_EQ(*next_went_on, left_unread < 100) << delivering;
    EXPECT_EQ(unread->count(), left_unread + 10u) << delivering;
  }
}

// Deliveries are behind the program from the first one that had to wait
// until the program has read everything: a count that dips below the limit
// in between does not end it.
TEST(UnreadBytes, BehindUntilTheProgramReadsEverything) {
  TestPool pool;
  auto unread = pool.unread(100);
  EXPECT_FALSE(unread->behind());
  auto first = unread->add(60);
  auto second = unread->add(45);
  EXPECT_TRUE(unread->behind());  // past the limit
  auto delivered =
      pool.start([&]() -> asio::awaitable<void> { co_await unread->wait_to_deliver(); });
  EXPECT_FALSE(*delivered);
  second.reset();
  pool.settle();
  EXPECT_TRUE(*delivered);
  EXPECT_TRUE(unread->behind());  // below the limit, not read out
  first.reset();
  EXPECT_FALSE(unread->behind());
}

// A pool that shuts down with a reader waiting drops the reader; letting
// go of the shares afterwards touches nothing of the pool.
TEST(UnreadBytes, ShutdownWithAWaitingReader) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto unread = std::make_shared<UnreadBytes>(100, (*pool)->runtime_handle());
  auto share = unread->add(100);
  std::atomic<bool> waiting{false};
  ASSERT_TRUE((*pool)->runtime().spawn(
      [](std::shared_ptr<UnreadBytes> unread, std::atomic<bool>& waiting) -> asio::awaitable<void> {
        UnreadBytes::Assembly assembly(unread, 1);
        waiting = true;
        co_await unread->wait_for_room(assembly);
        ADD_FAILURE() << "no room was made";
      }(unread, waiting)));
  while (!waiting) std::this_thread::yield();
  (*pool)->shutdown();
  pool->reset();
  share.reset();
  EXPECT_EQ(unread->count(), 0u);
}

}  // namespace
}  // namespace varn::client
