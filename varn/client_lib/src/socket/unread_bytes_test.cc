#include "varn/client_lib/src/socket/unread_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "varn/client_lib/src/connection_pool/connection_pool.h"

namespace varn::client {
namespace {

TEST(UnreadBytes, RoomForAReaderByWhatIsUnreadAndWhatItHolds) {
  struct Case {
    uint64_t unread;
    uint64_t assembling;
    bool room;
  };
  // Limit 100.
  const Case cases[] = {
      {0, 0, true},  {0, 500, true},  // nothing unread: a message always completes
      {99, 0, true}, {60, 39, true}, {60, 40, false}, {100, 0, false}, {1, 99, false},
  };
  for (const Case& c : cases) {
    auto unread = std::make_shared<UnreadBytes>(100, std::weak_ptr<ConnectionPool>());
    auto share = c.unread ? unread->add(c.unread) : nullptr;
    EXPECT_EQ(unread->has_room(c.assembling), c.room) << c.unread << " + " << c.assembling;
  }
}

TEST(UnreadBytes, SharesCountUntilTheyAreGone) {
  auto unread = std::make_shared<UnreadBytes>(100, std::weak_ptr<ConnectionPool>());
  auto first = unread->add(30);
  auto second = unread->add(80);
  EXPECT_EQ(unread->count(), 110u);
  EXPECT_FALSE(unread->has_room(0));
  second.reset();
  EXPECT_EQ(unread->count(), 30u);
  EXPECT_TRUE(unread->has_room(0));
  first.reset();
  EXPECT_EQ(unread->count(), 0u);
}

// A reader on the pool thread waits while the count is at the bound and
// goes on once another thread lets go of enough.
TEST(UnreadBytes, AWaitingReaderGoesOnWhenTheProgramReads) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto unread = std::make_shared<UnreadBytes>(100, *pool);
  auto first = unread->add(60);
  auto second = unread->add(40);
  std::atomic<bool> waiting{false};
  std::promise<uint64_t> went_on;
  ASSERT_TRUE(
      (*pool)->runtime().spawn([](std::shared_ptr<UnreadBytes> unread, std::atomic<bool>& waiting,
                                  std::promise<uint64_t>& went_on) -> asio::awaitable<void> {
        waiting = true;
        co_await unread->wait_for_room(10);
        went_on.set_value(unread->count());
      }(unread, waiting, went_on)));
  auto result = went_on.get_future();
  while (!waiting) std::this_thread::yield();
  // 100 unread: no room. Letting go of 40 leaves 60, and 60 + 10 < 100.
  second.reset();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), 60u);
  (*pool)->shutdown();
}

TEST(UnreadBytes, AReaderWaitsOnWhileTheRoomIsNotEnough) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto unread = std::make_shared<UnreadBytes>(100, *pool);
  auto big = unread->add(90);
  auto small = unread->add(5);
  std::promise<void> went_on;
  ASSERT_TRUE((*pool)->runtime().spawn([](std::shared_ptr<UnreadBytes> unread,
                                          std::promise<void>& went_on) -> asio::awaitable<void> {
    co_await unread->wait_for_room(50);
    went_on.set_value();
  }(unread, went_on)));
  auto result = went_on.get_future();
  small.reset();  // 90 + 50 >= 100: no room yet
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  big.reset();  // nothing unread: always room
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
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
        waiting = true;
        co_await unread->wait_for_room(0);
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
