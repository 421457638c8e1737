#include "varn/client_lib/src/socket/first_message_watch.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "varn/common/src/runtime/testing/run.h"

namespace varn::client {
namespace {

// What a look since the previous one finds: only a stream that brought
// less than a byte a second, while the streams are crowded and nothing
// held its reader back, has stalled.
TEST(FirstMessageWatch, WhatALookFindsStalled) {
  enum class Budget { kNone, kWaitedMeanwhile, kWaitingNow };
  struct Case {
    uint64_t read;
    Budget budget;
    bool crowded;
    bool stalled;
  };
  const Case cases[] = {
      {0, Budget::kNone, true, true},                            // a hello and nothing more
      {kFirstMessageLeastBytes - 1, Budget::kNone, true, true},  // a trickle
      {kFirstMessageLeastBytes, Budget::kNone, true, false},
      {1 << 20, Budget::kNone, true, false},
      {0, Budget::kNone, false, false},  // slots to spare: nobody is cut
      {0, Budget::kWaitedMeanwhile, true, false},
      {0, Budget::kWaitingNow, true, false},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    FirstMessageWatch watch(io.get_executor());
    watch.read(c.read);
    if (c.budget != Budget::kNone) watch.budget_wait_begins();
    if (c.budget == Budget::kWaitedMeanwhile) watch.budget_wait_ends(true);
    EXPECT_EQ(watch.stalled(c.crowded), c.stalled) << c.read << " " << static_cast<int>(c.budget);
  }
}

// Each look judges what came since the one before: a burst with the hello
// does not carry a stream that stops after it, and a wait at the budget
// that returned at once holds nothing back.
TEST(FirstMessageWatch, EachLookStartsAfresh) {
  asio::io_context io;
  FirstMessageWatch watch(io.get_executor());
  watch.read(5000);
  watch.budget_wait_begins();
  watch.budget_wait_ends(true);
  EXPECT_FALSE(watch.stalled(true));
  watch.budget_wait_begins();
  watch.budget_wait_ends(false);
  watch.read(kFirstMessageLeastBytes - 1);
  EXPECT_TRUE(watch.stalled(true));
}

// Ending the watch (the first message is whole, or the reader ended) ends a
// waiting watcher at once, and no look follows.
TEST(FirstMessageWatch, EndingEndsTheWatcherAtOnce) {
  asio::io_context io;
  auto watch = std::make_shared<FirstMessageWatch>(io.get_executor());
  std::optional<bool> looked;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { looked = co_await watch->next_look(); }, asio::detached);
  runtime::testing::poll(io);
  EXPECT_FALSE(looked.has_value());
  watch->end();
  runtime::testing::poll(io);
  EXPECT_EQ(looked, false);
  looked.reset();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { looked = co_await watch->next_look(); }, asio::detached);
  runtime::testing::poll(io);
  EXPECT_EQ(looked, false);
}

}  // namespace
}  // namespace varn::client
