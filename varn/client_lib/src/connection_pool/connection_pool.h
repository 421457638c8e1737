// A connection pool: one networking thread, named "kavo connection", that
// runs every task of the pool's rooms, and the table of the QUIC
// connections those rooms have open or are opening, so that a shutdown can
// close them all at once.
//
// The pool is shared: the Python pool object holds it, rooms hold it weakly,
// a connect attempt holds it while it runs. It ends when it is shut down or
// when its last holder lets go (then its thread ends the same way, but the
// connections are only released, not closed with "bye").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/ground/pool_runtime.h"
#include "varn/common/src/quic/connection.h"

namespace varn::client {

// The thread of a new pool could not be started: the system's description
// followed by " (os error N)".
struct PoolStartError {
  std::string text;
  const std::string& to_string() const { return text; }
};
inline const std::string& to_string(const PoolStartError& error) {
  return error.text;
}

// Stops a connect task that is still running. Called from any thread; it
// hands the stop to the pool thread.
using AbortConnect = std::function<void()>;

// Set once by the pool thread when it is about to end.
class PoolDoneLatch {
 public:
  void complete();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

class ConnectionPool {
 public:
  // Starts the pool thread and hands it a fresh runtime.
  // Errors: the thread could not be started.
  static Result<std::shared_ptr<ConnectionPool>, PoolStartError> start();

  // Releasing the last holder without a shutdown: the table's connections
  // are released (not closed with "bye") and the thread is told to stop.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  uint32_t id() const { return id_; }
  // Where the pool's tasks are spawned.
  PoolRuntime& runtime() { return *runtime_; }
  // The same for holders that must not keep the pool alive.
  std::weak_ptr<PoolRuntime> runtime_handle() const { return runtime_; }

  // Closes every connection of the table with code 0 and reason "bye",
  // aborts the connect tasks still running, stops the pool thread and waits
  // until it has ended (its remaining tasks dropped where they stand). A
  // second call does nothing and returns at once. Never call it on the pool
  // thread.
  void shutdown();

  // --- the connection table, used by the room open ---
  // Registers a running connect task under `connection_id`. False when the
  // pool has been shut down: the caller aborts the task itself.
  bool register_pending(uint32_t connection_id, AbortConnect abort);
  // Replaces the entry by the established connection. False when the pool
  // has been shut down meanwhile.
  bool establish(uint32_t connection_id, std::shared_ptr<quic::Connection> connection);
  // Forgets the entry, if any: its attempt failed or ended, or its
  // connection has been let go.
  void remove(uint32_t connection_id);
  // Entries in the table (0 once shut down).
  size_t table_size();

 private:
  using PoolEntry = std::variant<AbortConnect, std::shared_ptr<quic::Connection>>;
  using Table = std::unordered_map<uint32_t, PoolEntry>;

  ConnectionPool(std::shared_ptr<PoolRuntime> runtime, std::shared_ptr<PoolDoneLatch> done);

  std::shared_ptr<PoolRuntime> runtime_;
  std::shared_ptr<PoolDoneLatch> done_;
  std::mutex table_mutex_;
  std::optional<Table> table_;  // none once shut down
  uint32_t id_;
};

// Removes its connection's entry from the pool's table when it goes, if the
// pool still exists. Held by whatever owns the attempt or its connection.
class PoolRegistration {
 public:
  PoolRegistration(std::weak_ptr<ConnectionPool> pool, uint32_t connection_id)
      : pool_(std::move(pool)), connection_id_(connection_id) {}
  // A moved-from registration holds no pool and removes nothing.
  PoolRegistration(PoolRegistration&&) noexcept = default;
  PoolRegistration& operator=(PoolRegistration&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = std::move(other.pool_);
      connection_id_ = other.connection_id_;
    }
    return *this;
  }
  PoolRegistration(const PoolRegistration&) = delete;
  ~PoolRegistration() { release(); }

  uint32_t connection_id() const { return connection_id_; }

 private:
  void release() {
    if (auto pool = pool_.lock()) pool->remove(connection_id_);
    pool_.reset();
  }

  std::weak_ptr<ConnectionPool> pool_;
  uint32_t connection_id_ = 0;
};

}  // namespace varn::client
