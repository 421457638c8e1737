/*
 * Tests the pool from outside: its thread is counted by name through /proc/self/task, tasks
 * spawned on its runtime report back through promises and atomic probes, and shutdown is timed to
 * show that it drops a waiting task instead of waiting for it. The connection table is driven
 * through register_pending, establish and PoolRegistration. A last test connects to a local test
 * server to show that a connection handle can still be used and released after the pool and its
 * runtime are gone. Tests that count pool threads first wait until the threads of earlier tests
 * have ended.
 */
#include "varn/client_lib/src/connection_pool/connection_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "varn/common/src/quic/connection.h"
#include "varn/common/src/quic/testing/test_server.h"

namespace varn::client {
namespace {

using namespace std::chrono_literals;

// Threads of this process named "kavo connection".
int pool_threads() {
  int count = 0;
  // Each entry of /proc/self/task is one thread of this process, and its comm file holds that
  // thread's name; getline drops the trailing newline, so the name compares equal as written.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "kavo connection") ++count;
  }
  return count;
}

// Polls every 5ms for up to 5s, then checks once more after the deadline, so a condition that
// turns true at the very end still counts.
bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (condition()) return true;
  }
  return condition();
}

// A pool thread lingers a moment after its shutdown returns; tests that
// count pool threads start once those of earlier tests are gone.
void wait_for_no_pool_threads() {
  ASSERT_TRUE(eventually([] { return pool_threads() == 0; }));
}

std::string current_thread_name() {
  // The 16 bytes hold the 15 characters of "kavo connection" plus the terminator.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(ConnectionPool, RunsTasksOnItsNamedThreadUntilShutdown) {
  wait_for_no_pool_threads();
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  // Polled rather than checked once, so the check does not depend on how soon the new thread shows
  // up under its name.
  EXPECT_TRUE(eventually([&] { return pool_threads() == 1; }));

  std::promise<std::string> ran_on;
  // The coroutine takes the promise by reference; ran_on outlives it because the test blocks on
  // its future below.
  ASSERT_TRUE((*pool)->runtime().spawn([](std::promise<std::string>& out) -> asio::awaitable<void> {
    out.set_value(current_thread_name());
    co_return;
  }(ran_on)));
  EXPECT_EQ(ran_on.get_future().get(), "kavo connection");

  (*pool)->shutdown();
  EXPECT_TRUE(eventually([&] { return pool_threads() == 0; }));
  // After shutdown the runtime has ended, so spawn refuses and the task is dropped unstarted.
  EXPECT_FALSE((*pool)->runtime().spawn([]() -> asio::awaitable<void> { co_return; }()));
}

TEST(ConnectionPool, ShutdownDropsWaitingTasksWithoutResumingThem) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  struct Probe {
    std::atomic<bool> started{false}, resumed{false}, destroyed{false};
  } probe;
  struct OnDestroy {
    Probe& probe;
    ~OnDestroy() { probe.destroyed = true; }
  };
  ASSERT_TRUE((*pool)->runtime().spawn([](Probe& probe) -> asio::awaitable<void> {
    // The guard's destructor is the only thing that sets destroyed, so destroyed tells that this
    // coroutine's frame was torn down.
    OnDestroy guard{probe};
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    probe.started = true;
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    probe.resumed = true;
  }(probe)));
  // Shutting down only after started is set makes sure the guard exists and the task sits on its
  // one-hour wait.
  ASSERT_TRUE(eventually([&] { return probe.started.load(); }));

  auto began = std::chrono::steady_clock::now();
  (*pool)->shutdown();
  // Under 1s against a 1h timer shows that shutdown does not wait for the task.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_TRUE(probe.destroyed);
  EXPECT_FALSE(probe.resumed);
}

TEST(ConnectionPool, SecondShutdownReturnsAtOnceAndTheTableStaysClosed) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  int aborted = 0;
  ASSERT_TRUE((*pool)->register_pending(7, [&] { ++aborted; }));
  EXPECT_EQ((*pool)->table_size(), 1u);
  (*pool)->shutdown();
  // aborted is a plain int read right after shutdown returns, so this relies on the abort having
  // run before shutdown returned.
  EXPECT_EQ(aborted, 1);

  auto began = std::chrono::steady_clock::now();
  (*pool)->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_EQ(aborted, 1);
  EXPECT_FALSE((*pool)->register_pending(8, [] {}));
  // The pool is shut down, so establish refuses whatever connection it is given, even a null one.
  EXPECT_FALSE((*pool)->establish(7, nullptr));
  EXPECT_EQ((*pool)->table_size(), 0u);
}

TEST(ConnectionPool, TableForgetsRemovedEntries) {
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->register_pending(1, [] {}));
  {
    PoolRegistration registration(*pool, 1);
    // The move leaves registration holding no pool, so at the end of the block only moved removes
    // entry 1, and the entry stays while both are alive.
    PoolRegistration moved = std::move(registration);
    EXPECT_EQ((*pool)->table_size(), 1u);
  }
  EXPECT_EQ((*pool)->table_size(), 0u);
  (*pool)->shutdown();
}

TEST(ConnectionPool, ReleasingThePoolWithoutShutdownEndsItsThread) {
  wait_for_no_pool_threads();
  {
    // The pool is released at the end of this block with no shutdown, leaving its destructor to
    // stop the thread.
    auto pool = ConnectionPool::start();
    ASSERT_TRUE(pool);
    EXPECT_TRUE(eventually([&] { return pool_threads() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return pool_threads() == 0; }));
}

asio::awaitable<void> connect_to(uint16_t port,
                                 std::promise<std::shared_ptr<quic::Connection>>* connected) {
  // Certificate checks are off so the connection to the local test server's "localhost" name can
  // succeed.
  auto config = quic::build_quic_client_config({.allow_invalid_certificates = true});
  if (!config) {
    connected->set_value(nullptr);
    co_return;
  }
  auto connection = co_await quic::Connection::connect(
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), "localhost",
      std::move(*config));
  // Every outcome sets the promise, a failure as null, so the test's wait ends either way.
  connected->set_value(connection ? *connection : nullptr);
}

// Another thread may hold a connection's last handle past the pool's end (a
// Python thread sending a datagram holds one for a moment): using and
// releasing it then must touch nothing the pool's runtime has let go.
TEST(ConnectionPool, ConnectionHandleOutlivesThePoolsRuntime) {
  auto server = quic::testing::TestServer::start({});
  ASSERT_TRUE(server);
  auto pool = ConnectionPool::start();
  ASSERT_TRUE(pool);
  std::promise<std::shared_ptr<quic::Connection>> connected;
  auto future = connected.get_future();
  ASSERT_TRUE((*pool)->runtime().spawn(connect_to(server->port(), &connected)));
  // The wait is bounded, so a connect that never finishes fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  std::shared_ptr<quic::Connection> connection = future.get();
  ASSERT_TRUE(connection);

  // The connection's reader and timer go with the pool's tasks.
  (*pool)->shutdown();
  (*pool).reset();
  // Only the absence of a crash matters here, so the datagram's result is ignored.
  std::vector<uint8_t> datagram(10);
  (void)connection->send_datagram(datagram);
  connection->close(0, "late");
  EXPECT_TRUE(connection->close_reason());
  // This releases the connection's last handle, after the pool's runtime has ended.
  connection.reset();
}

}  // namespace
}  // namespace varn::client
