#include "varn/client_lib/src/room/unread_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "varn/client_lib/src/connection_pool/connection_pool.h"

namespace varn::client {
namespace {

constexpr uint64_t kOverhead = kUnreadMessageOverheadBytes;

std::shared_ptr<UnreadBytes> unread_without_pool(uint64_t limit) {
  return std::make_shared<UnreadBytes>(limit, std::weak_ptr<ConnectionPool>());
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

// Runs `task` on the pool thread; the future is set when it returns.
std::future<void> on_pool(ConnectionPool& pool, std::function<asio::awaitable<void>()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  EXPECT_TRUE(
      pool.runtime().spawn([](std::function<asio::awaitable<void>()> task,
                              std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
        co_await task();
        done->set_value();
      }(std::move(task), std::move(done))));
  return future;
}

bool ready_soon(std::future<void>& future) {
  return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

bool still_waiting(std::future<void>& future) {
  return future.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
}

// A reader on the pool thread waits while the count is at the limit and goes
// on once the program (another thread) takes enough.
TEST(UnreadBytes, AReaderWaitsUntilTheProgramReads) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto unread = std::make_shared<UnreadBytes>(100, *pool);
  auto first = unread->add(60);
  auto second = unread->add(45);
  UnreadBytes::Assembly assembly(unread, 1);
  auto went_on =
      on_pool(**pool, [&]() -> asio::awaitable<void> { co_await unread->wait_for_room(assembly); });
  EXPECT_TRUE(still_waiting(went_on));
  second.reset();  // 60 < 100
  EXPECT_TRUE(ready_soon(went_on));
  (*pool)->shutdown();
}

// Past the limit with nothing delivered, the reader holding part of a
// message leads and finishes it; the other waits until the program has
// read what the leader delivered.
TEST(UnreadBytes, OneReaderLeadsPastTheLimit) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto unread = std::make_shared<UnreadBytes>(100, *pool);
  UnreadBytes::Assembly a(unread, 1);
  UnreadBytes::Assembly b(unread, 1);
  a.grow(70);
  b.grow(40);
  auto b_went_on =
      on_pool(**pool, [&]() -> asio::awaitable<void> { co_await unread->wait_for_room(b); });
  ASSERT_TRUE(ready_soon(b_went_on));  // b leads
  auto a_went_on =
      on_pool(**pool, [&]() -> asio::awaitable<void> { co_await unread->wait_for_room(a); });
  EXPECT_TRUE(still_waiting(a_went_on));
  b.grow(10);
  std::shared_ptr<UnreadBytes::Share> delivered;
  auto taken = on_pool(**pool, [&]() -> asio::awaitable<void> {
    delivered = b.take();  // b's message is whole: it leads no more
    co_return;
  });
  ASSERT_TRUE(ready_soon(taken));
  EXPECT_TRUE(still_waiting(a_went_on));  // 50 + overhead unread, past the limit
  delivered.reset();                      // the program reads it: a leads
  EXPECT_TRUE(ready_soon(a_went_on));
  (*pool)->shutdown();
}

std::future<void> wait_for_room(ConnectionPool& pool, const std::shared_ptr<UnreadBytes>& unread,
                                UnreadBytes::Assembly& reader) {
  return on_pool(pool, [&]() -> asio::awaitable<void> { co_await unread->wait_for_room(reader); });
}

// A member that sends half of a message and stops holds its own lead for
// ever: the half messages fill the limit, nothing is delivered for the
// program to read, and yet another member's reader goes on at once. The
// stalled member's other streams wait, with part of a message or none.
TEST(UnreadBytes, AStalledLeadHoldsUpOnlyItsOwnPeer) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto unread = std::make_shared<UnreadBytes>(100, *pool);
  UnreadBytes::Assembly stalled(unread, 1);
  UnreadBytes::Assembly half(unread, 1);
  UnreadBytes::Assembly fresh(unread, 1);
  UnreadBytes::Assembly other(unread, 2);
  UnreadBytes::Assembly other_half(unread, 3);
  stalled.grow(60);
  half.grow(50);
  other_half.grow(1);
  auto stalled_went_on = wait_for_room(**pool, unread, stalled);
  ASSERT_TRUE(ready_soon(stalled_went_on));  // leads, then waits on the network
  auto half_went_on = wait_for_room(**pool, unread, half);
  auto fresh_went_on = wait_for_room(**pool, unread, fresh);
  auto other_went_on = wait_for_room(**pool, unread, other);
  auto other_half_went_on = wait_for_room(**pool, unread, other_half);
  EXPECT_TRUE(ready_soon(other_went_on));
  EXPECT_TRUE(ready_soon(other_half_went_on));
  EXPECT_TRUE(still_waiting(half_went_on));
  EXPECT_TRUE(still_waiting(fresh_went_on));
  (*pool)->shutdown();
}

// Past the limit a peer's half-read messages complete one at a time, in
// the order their readers began to wait, and a reader with nothing of a
// message (a new message, or a stream idle between messages) waits until
// none is half read: were it let on first, it would start a new message
// before the older ones, or hold the way while it waits on the network.
TEST(UnreadBytes, APeersLeadsGoFirstComeFirstServed) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto unread = std::make_shared<UnreadBytes>(100, *pool);
  auto unread_share = unread->add(1);  // nothing goes until the program reads
  UnreadBytes::Assembly idle(unread, 1);
  UnreadBytes::Assembly newer(unread, 1);
  UnreadBytes::Assembly older(unread, 1);
  newer.grow(110);
  older.grow(110);
  auto idle_went_on = wait_for_room(**pool, unread, idle);
  EXPECT_TRUE(still_waiting(idle_went_on));
  auto older_went_on = wait_for_room(**pool, unread, older);
  EXPECT_TRUE(still_waiting(older_went_on));
  auto newer_went_on = wait_for_room(**pool, unread, newer);
  EXPECT_TRUE(still_waiting(newer_went_on));
  unread_share.reset();  // the program reads: the oldest half message leads
  ASSERT_TRUE(ready_soon(older_went_on));
  EXPECT_TRUE(still_waiting(newer_went_on));
  EXPECT_TRUE(still_waiting(idle_went_on));

  std::shared_ptr<UnreadBytes::Share> delivered;
  auto taken = on_pool(**pool, [&]() -> asio::awaitable<void> {
    older.grow(10);
    delivered = older.take();
    co_return;
  });
  ASSERT_TRUE(ready_soon(taken));
  delivered.reset();  // read: the next half message leads
  ASSERT_TRUE(ready_soon(newer_went_on));
  EXPECT_TRUE(still_waiting(idle_went_on));

  taken = on_pool(**pool, [&]() -> asio::awaitable<void> {
    delivered = newer.take();
    co_return;
  });
  ASSERT_TRUE(ready_soon(taken));
  EXPECT_TRUE(still_waiting(idle_went_on));  // a message waits for the program
  delivered.reset();                         // none half read, none unread
  EXPECT_TRUE(ready_soon(idle_went_on));
  (*pool)->shutdown();
}

// A pool that shuts down with a reader waiting drops the reader; letting
// go of the shares afterwards touches nothing of the pool.
TEST(UnreadBytes, ShutdownWithAWaitingReader) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto unread = std::make_shared<UnreadBytes>(100, *pool);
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
