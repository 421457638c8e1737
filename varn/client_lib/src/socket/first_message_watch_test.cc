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
// less than a byte a second, while the streams are crowded and the program
// did not hold its reader back, has stalled. A reader waiting at the budget
// now is held back only while the program leaves messages unread (else the
// budget is full of the senders' own halves).
TEST(FirstMessageWatch, WhatALookFindsStalled) {
  enum class Budget { kNone, kWaitedMeanwhile, kWaitingNow };
  struct Case {
    uint64_t read;
    Budget budget;
    bool program_leaves_unread;
    bool crowded;
    bool stalled;
  };
  const Case cases[] = {
      {0, Budget::kNone, false, true, true},                            // a hello and nothing more
      {kFirstMessageLeastBytes - 1, Budget::kNone, false, true, true},  // a trickle
      {kFirstMessageLeastBytes, Budget::kNone, false, true, false},
      {1 << 20, Budget::kNone, false, true, false},
      {0, Budget::kNone, false, false, false},  // slots to spare: nobody is cut
      {0, Budget::kNone, true, true, true},     // unread messages hold back only waiting readers
      {0, Budget::kWaitedMeanwhile, false, true, false},
      {0, Budget::kWaitingNow, true, true, false},
      {0, Budget::kWaitingNow, false, true, true},  // parked behind senders' halves
  };
  asio::io_context io;
  for (const Case& c : cases) {
    FirstMessageWatch watch(io.get_executor());
    watch.read(c.read);
    if (c.budget != Budget::kNone) watch.budget_wait_begins();
    if (c.budget == Budget::kWaitedMeanwhile) watch.budget_wait_ends(true);
    EXPECT_EQ(watch.stalled(c.crowded, c.program_leaves_unread), c.stalled)
        << c.read << " " << static_cast<int>(c.budget) << " " << c.program_leaves_unread;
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
  EXPECT_FALSE(watch.stalled(true, false));
  watch.budget_wait_begins();
  watch.budget_wait_ends(false);
  watch.read(kFirstMessageLeastBytes - 1);
  EXPECT_TRUE(watch.stalled(true, false));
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
