/*
 * Tests drive the one-shot ends on one io_context and use poll to run only the handlers already
 * posted, so each check sees just what has completed. Handlers write into an Outcome through the
 * context's executor. The last test instead races a sender thread against the wait on a two-thread
 * pool.
 */
#include "varn/common/src/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "varn/common/src/runtime/testing/run.h"

namespace varn::runtime {
namespace {

using testing::poll;

// Stays false until the handler runs, so a check before poll tells a parked receive from a
// finished one.
struct Outcome {
  bool done = false;
  std::error_code ec;
  std::optional<int> value;
};

// Handlers run on `io`, so poll(io) shows what has completed.
auto record(asio::io_context& io, Outcome& out) {
  return asio::bind_executor(io, [&out](std::error_code ec, std::optional<int> value) {
    out = {true, ec, value};
  });
}

TEST(OneShotTest, ReceiveSeesTheValueOrTheDroppedSender) {
  enum class Act { kSend, kDrop };
  struct Case {
    const char* name;
    Act act;
    bool act_before_wait;
    std::optional<int> expected;
  } cases[] = {
      {"sent before the wait", Act::kSend, true, 5},
      {"sent while waiting", Act::kSend, false, 5},
      {"dropped before the wait", Act::kDrop, true, std::nullopt},
      {"dropped while waiting", Act::kDrop, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    // The sender moves into the lambda so each case picks when it is sent or destroyed; destroying
    // it completes the receiver with nullopt and no error.
    auto act = [&, sender = std::move(tx)]() mutable {
      if (c.act == Act::kSend) {
        EXPECT_TRUE(std::move(sender).send(5));
      } else {
        OneShotSender<int> gone = std::move(sender);
      }
    };
    Outcome out;
    if (c.act_before_wait) act();
    rx.async_receive(record(io, out));
    poll(io);
    // A receive started after the act finds sender_done set and posts at once; one started first
    // stays parked until the act.
    EXPECT_EQ(out.done, c.act_before_wait);
    if (!c.act_before_wait) act();
    poll(io);
    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.ec);
    EXPECT_EQ(out.value, c.expected);
    EXPECT_TRUE(rx.is_done());
  }
}

TEST(OneShotTest, DroppedReceiverMakesSendFail) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { OneShotReceiver<int> gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST(OneShotTest, CancelledReceiveLeavesALaterValueForTheNextReceive) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  asio::cancellation_signal signal;
  Outcome out;
  rx.async_receive(asio::bind_cancellation_slot(signal.slot(), record(io, out)));
  // The signal fires before any send, so cancel_waiter posts operation_aborted; the later send
  // then finds no waiter and stores the value for try_receive.
  signal.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_EQ(out.ec, asio::error::operation_aborted);
  EXPECT_TRUE(std::move(tx).send(3));
  EXPECT_EQ(rx.try_receive(), 3);
}

// The value and the wait race from different threads many times; the value
// must always arrive.
TEST(OneShotTest, SendRacingTheWaitAlwaysArrives) {
  asio::thread_pool pool(2);
  for (int round = 0; round < 2000; ++round) {
    auto [tx, rx] = make_oneshot<int>();
    std::promise<std::optional<int>> got;
    // The thread may finish before or after async_receive parks, exercising both branches of
    // finish and start_receive; the 20 second bound turns a lost value into a failure, not a hang.
    std::thread sender(
        [sender = std::move(tx), round]() mutable { std::move(sender).send(round); });
    rx.async_receive(asio::bind_executor(
        pool, [&](std::error_code, std::optional<int> v) { got.set_value(v); }));
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), round);
    sender.join();
  }
  pool.join();
}

}  // namespace
}  // namespace varn::runtime
