#include "varn/common/src/runtime/context_lifetime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/runtime/oneshot.h"

namespace varn::runtime {
namespace {

// A context its owner shares, as a pool's.
std::shared_ptr<SharedIoContext> shared_context() {
  auto io = std::make_shared<SharedIoContext>(1);
  share_context(io);
  return io;
}

TEST(ContextLifetimeTest, ShareKeepsTheContextAndRefusesPostsAfterShutdown) {
  auto io = shared_context();
  std::weak_ptr<SharedIoContext> watched = io;
  auto executor = io->get_executor();
  ContextShare share = ContextShare::of(executor);
  int ran = 0;
  EXPECT_TRUE(share.post(executor, [&] { ++ran; }));
  io->run();
  EXPECT_EQ(ran, 1);

  io->shut_down();
  io.reset();
  EXPECT_FALSE(watched.expired());  // the share holds it
  EXPECT_FALSE(share.post(executor, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  share = ContextShare();
  EXPECT_TRUE(watched.expired());
}

TEST(ContextLifetimeTest, UnsharedContextIsNotKeptButStillRefusesAfterShutdown) {
  std::optional<ContextShare> share;
  int ran = 0;
  std::optional<asio::io_context::executor_type> executor;
  {
    asio::io_context io(1);
    executor = io.get_executor();
    share = ContextShare::of(*executor);
    EXPECT_TRUE(share->post(*executor, [&] { ++ran; }));
    io.run();
  }
  // The executor's context is gone: a refused post must not touch it.
  EXPECT_FALSE(share->post(*executor, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

asio::awaitable<void> receive_forever(Receiver<int> receiver, bool& finished) {
  co_await receiver.async_receive(asio::use_awaitable);
  finished = true;
}

// A coroutine parked in a channel whose sender another thread holds: the
// context's thread ends and the context is let go while it waits. The later
// send must neither touch a freed context nor run the coroutine.
TEST(ContextLifetimeTest, CompletionParkedPastItsContextsEndIsDroppedWithoutRunning) {
  auto io = shared_context();
  std::weak_ptr<SharedIoContext> watched = io;
  auto [sender, receiver] = make_channel<int>();
  bool finished = false;
  asio::co_spawn(*io, receive_forever(std::move(receiver), finished), asio::detached);
  io->poll();  // parked now

  std::thread pool_thread([io = std::move(io)]() mutable {
    io->shut_down();
    io.reset();
  });
  pool_thread.join();
  EXPECT_FALSE(watched.expired());  // the parked completion holds it

  // The coroutine's frame holds the receiver, so the channel is still open.
  EXPECT_TRUE(sender.send(1));
  EXPECT_FALSE(finished);
  EXPECT_TRUE(watched.expired());
}

// A handler that, when the context drops it, tells `dropping` and then holds
// the dropping thread until `resume` is set. `resume` is read relaxed, so
// what the other thread did meanwhile is not ordered before what the
// dropping thread does next: ThreadSanitizer sees any access both make.
class HoldWhenDropped {
 public:
  struct Gate {
    std::promise<void> dropping;
    std::atomic<bool> resume{false};
  };

  explicit HoldWhenDropped(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  HoldWhenDropped(HoldWhenDropped&&) = default;
  ~HoldWhenDropped() {
    if (!gate_) return;  // moved from
    gate_->dropping.set_value();
    while (!gate_->resume.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void operator()() {}

 private:
  std::shared_ptr<Gate> gate_;
};

// The parked completion is refused while its context's owner is still
// dropping the queued handlers. Dropping the coroutine must then not post its
// unwinding into the queue being dropped (the owner empties it without the
// context's lock); that waits until the owner's shutdown is over, and the
// frame goes with the context. Whether the owner shuts a shared context down
// or destroys a plain one.
TEST(ContextLifetimeTest, CompletionRefusedWhileItsContextDropsItsQueueIsDroppedAfterTheShutdown) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<asio::io_context>()> make;
    std::function<void(std::shared_ptr<asio::io_context>)> end;
  };
  const Case cases[] = {
      {"shared, shut down, then let go", [] { return shared_context(); },
       [](std::shared_ptr<asio::io_context> io) {
         static_cast<SharedIoContext&>(*io).shut_down();
         io.reset();
       }},
      {"plain, destroyed", [] { return std::make_shared<asio::io_context>(1); },
       [](std::shared_ptr<asio::io_context> io) { io.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = c.make();
    std::weak_ptr<asio::io_context> watched = io;
    auto [sender, receiver] = make_channel<int>();
    bool finished = false;
    asio::co_spawn(*io, receive_forever(std::move(receiver), finished), asio::detached);
    io->poll();  // parked now
    auto gate = std::make_shared<HoldWhenDropped::Gate>();
    std::future<void> dropping = gate->dropping.get_future();
    asio::post(*io, HoldWhenDropped(gate));  // never run: dropped by the shutdown

    std::thread owner(c.end, std::move(io));
    dropping.wait();
    EXPECT_TRUE(sender.send(1));  // the frame still holds the receiver
    gate->resume.store(true, std::memory_order_relaxed);
    owner.join();

    EXPECT_FALSE(finished);
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(sender.send(2));  // the frame, and its receiver, are gone
  }
}

asio::awaitable<void> await_lookup(OneShotReceiver<int> receiver, bool& finished) {
  co_await receiver.async_receive(asio::use_awaitable);
  finished = true;
}

// As a host lookup's detached thread that finishes after its pool.
TEST(ContextLifetimeTest, OneshotSentFromAnotherThreadAfterShutdown) {
  auto io = shared_context();
  auto [sender, receiver] = make_oneshot<int>();
  bool finished = false;
  asio::co_spawn(*io, await_lookup(std::move(receiver), finished), asio::detached);
  io->poll();
  io->shut_down();
  io.reset();
  std::thread lookup([sender = std::move(sender)]() mutable { std::move(sender).send(7); });
  lookup.join();
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace varn::runtime
