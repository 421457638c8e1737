#include "varn/client_lib/src/connection_pool/connection_pool.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <future>
#include <system_error>
#include <thread>

#include "varn/base/src/log.h"
#include "varn/base/src/overloaded.h"
#include "varn/client_lib/src/ground/object_id.h"
#include "varn/common/src/runtime/context_lifetime.h"

namespace varn::client {
namespace {

// Linux allows 15 characters.
constexpr char kThreadName[] = "kavo connection";

// The reason the pool closes its connections with when it shuts down.
constexpr uint64_t kShutdownCode = 0;
constexpr std::string_view kShutdownReason = "bye";

using PoolContext = runtime::SharedIoContext;

// The pool thread: waits for its runtime, runs it until it is stopped, then
// drops every task still on it where it stands and completes the latch.
void run_pool_thread(std::future<std::shared_ptr<PoolContext>> handed_over,
                     std::shared_ptr<PoolRuntime> runtime, std::shared_ptr<PoolDoneLatch> done) {
  pthread_setname_np(pthread_self(), kThreadName);
  std::shared_ptr<PoolContext> io;
  try {
    io = handed_over.get();
  } catch (const std::future_error&) {
    // The starting thread gave up before handing the runtime over.
  }
  if (io) {
    // Runs until the stop handler; idle in between.
    auto work = asio::make_work_guard(*io);
    while (!io->stopped()) {
      try {
        io->run();
      } catch (const std::exception& error) {
        // A task failed beyond its own handling (out of memory); the others go on.
        log::error("pool.task_failed", {{"error", error.what()}});
      }
    }
    work.reset();
    runtime->end();
    runtime->run_end_hooks();
    // Shutting the context down drops the remaining tasks here, without
    // resuming them: no status is reported any more. Objects other threads
    // still hold (a connection, a completion parked in a channel) keep the
    // context's memory until they go; it runs nothing more.
    io->shut_down();
    io.reset();
  }
  done->complete();
}

}  // namespace

void PoolDoneLatch::complete() {
  std::lock_guard lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

void PoolDoneLatch::wait() {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [this] { return done_; });
}

Result<std::shared_ptr<ConnectionPool>, PoolStartError> ConnectionPool::start() {
  auto io = std::make_shared<PoolContext>(1);
  runtime::share_context(io);
  auto runtime = std::make_shared<PoolRuntime>(io->get_executor());
  auto done = std::make_shared<PoolDoneLatch>();
  std::promise<std::shared_ptr<PoolContext>> hand_over;
  try {
    std::thread(run_pool_thread, hand_over.get_future(), runtime, done).detach();
  } catch (const std::system_error& error) {
    return Fail(PoolStartError{error.code().message() + " (os error " +
                               std::to_string(error.code().value()) + ")"});
  }
  hand_over.set_value(std::move(io));
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(runtime), std::move(done)));
}

ConnectionPool::ConnectionPool(std::shared_ptr<PoolRuntime> runtime,
                               std::shared_ptr<PoolDoneLatch> done)
    : runtime_(std::move(runtime)),
      done_(std::move(done)),
      table_(Table{}),
      id_(next_object_id()) {}

ConnectionPool::~ConnectionPool() {
  // The connections go while the runtime still runs: releasing one hands
  // its last work to the runtime.
  table_.reset();
  runtime_->stop();
}

void ConnectionPool::shutdown() {
  std::optional<Table> table;
  {
    std::lock_guard lock(table_mutex_);
    table = std::exchange(table_, std::nullopt);
  }
  if (table) {
    for (auto& [connection_id, entry] : *table) {
      std::visit(Overloaded{
                     [](const AbortConnect& abort) { abort(); },
                     [](const std::shared_ptr<quic::Connection>& connection) {
                       connection->close(kShutdownCode, kShutdownReason);
                     },
                 },
                 entry);
    }
    table.reset();
  }
  // Posted after the closes and aborts above, so those reach the wire first.
  runtime_->stop();
  done_->wait();
}

bool ConnectionPool::register_pending(uint32_t connection_id, AbortConnect abort) {
  std::lock_guard lock(table_mutex_);
  if (!table_) return false;
  (*table_)[connection_id] = std::move(abort);
  return true;
}

bool ConnectionPool::establish(uint32_t connection_id,
                               std::shared_ptr<quic::Connection> connection) {
  std::lock_guard lock(table_mutex_);
  if (!table_) return false;
  (*table_)[connection_id] = std::move(connection);
  return true;
}

void ConnectionPool::remove(uint32_t connection_id) {
  std::optional<PoolEntry> removed;  // released after unlocking
  std::lock_guard lock(table_mutex_);
  if (!table_) return;
  auto found = table_->find(connection_id);
  if (found == table_->end()) return;
  removed = std::move(found->second);
  table_->erase(found);
}

size_t ConnectionPool::table_size() {
  std::lock_guard lock(table_mutex_);
  return table_ ? table_->size() : 0;
}

}  // namespace varn::client
