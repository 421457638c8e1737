/*
 * Keeps the state one room's binding and worker share: the connection cell of the current connect
 * attempt, the join data, the reconnect backoff, the peer id and the listing phase. A
 * ConnectionCell is filled once by set(), read through get() and quic_connection(), and finished
 * by close(), which ends the watch that socket writers wait on. replace_connection_cell swaps in a
 * fresh cell when a connection ends, and the caller closes the old one afterwards. The destructor
 * and close_connection_slot close whichever cell is current.
 */
#include "varn/client_lib/src/room/room_shared.h"

namespace varn::client {
namespace {

// The first attempt of a new room counts as if the previous one had begun
// this long ago, so it waits no time at all.
constexpr std::chrono::seconds kFirstAttemptQuiet{5};

// A steady clock less than five seconds past its epoch keeps `now`, so the result never lies
// before the epoch; at 12 s it gives 7 s.
std::chrono::steady_clock::time_point quiet_since(std::chrono::steady_clock::time_point now) {
  return now.time_since_epoch() >= kFirstAttemptQuiet ? now - kFirstAttemptQuiet : now;
}

// Empty when the pool is already gone, so UnreadBytes then gets no runtime.
std::weak_ptr<PoolRuntime> runtime_of(const std::weak_ptr<ConnectionPool>& pool) {
  auto held = pool.lock();
  return held ? held->runtime_handle() : std::weak_ptr<PoolRuntime>();
}

}  // namespace

ConnectionCell::ConnectionCell()
    : ConnectionCell(runtime::make_watch<std::optional<SocketTarget>>(std::nullopt)) {}

ConnectionCell::ConnectionCell(TargetWatch watch)
    : target_(std::move(watch.first)), target_receiver_(std::move(watch.second)) {}

// The watch is sent the target while the lock is held, so readers of socket_target and get() see
// the connection appear together.
bool ConnectionCell::set(RoomConnection connection) {
  std::lock_guard lock(mutex_);
  if (connection_ || closed_) return false;
  target_.send(SocketTarget{connection.connection, connection.session_id});
  connection_ = std::move(connection);
  return true;
}

runtime::WatchReceiver<std::optional<SocketTarget>> ConnectionCell::socket_target() const {
  std::lock_guard lock(mutex_);
  return target_receiver_;
}

// A second call returns early. After the move, target_ is left moved-from, but closed_ makes set()
// refuse before it would ever send on it.
void ConnectionCell::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  target_.send(std::nullopt);
  auto closing = std::move(target_);  // its end closes the watch
}

std::optional<RoomConnection> ConnectionCell::get() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

// Null both when the cell holds nothing and when the connection has already been dropped by its
// session.
std::shared_ptr<quic::Connection> ConnectionCell::quic_connection() const {
  std::lock_guard lock(mutex_);
  return connection_ ? connection_->connection.lock() : nullptr;
}

// unread_events_ reads pool_ here, which works only because pool_ is declared before
// unread_events_. backoff_ starts at level 0, with the last attempt set back by quiet_since.
RoomShared::RoomShared(uint32_t id, std::weak_ptr<ConnectionPool> pool,
                       std::optional<http::Url> gateway, HelloRoom join_data,
                       std::shared_ptr<Downstream> downstream,
                       runtime::Sender<RoomCommand> commands)
    : id_(id),
      pool_(std::move(pool)),
      gateway_(std::move(gateway)),
      commands_(std::move(commands)),
      cell_(std::make_shared<ConnectionCell>()),
      unread_events_(std::make_shared<UnreadBytes>(kUnreadEventBytes, runtime_of(pool_))),
      join_data_(std::move(join_data)),
      downstream_(std::move(downstream)),
      backoff_{0, quiet_since(std::chrono::steady_clock::now())} {}

// A peer id of 0 stands for none, so 0 is never reported as an id.
std::optional<uint32_t> RoomShared::own_peer_id() const {
  uint32_t id = own_peer_id_.load();
  if (id == 0) return std::nullopt;
  return id;
}

HelloRoom RoomShared::join_data_copy() const {
  std::lock_guard lock(join_mutex_);
  return join_data_;
}

std::optional<std::string> RoomShared::room_id() const {
  std::lock_guard lock(join_mutex_);
  return join_data_.room_id;
}

std::shared_ptr<ConnectionCell> RoomShared::current_connection() const {
  std::lock_guard lock(slot_mutex_);
  return cell_;
}

RoomShared::~RoomShared() {
  cell_->close();
}

// The new cell is built outside the lock. The old one is returned still open, so the caller can
// close it after releasing its locks.
std::shared_ptr<ConnectionCell> RoomShared::replace_connection_cell() {
  auto old = std::make_shared<ConnectionCell>();
  {
    std::lock_guard lock(slot_mutex_);
    std::swap(cell_, old);
  }
  listing_phase_.store(ListingPhase::kAwaitingJoined);
  return old;
}

void RoomShared::close_connection_slot() {
  current_connection()->close();
}

std::optional<std::string> RoomShared::server_address() const {
  auto connection = current_connection()->get();
  if (!connection) return std::nullopt;
  return connection->server_url;
}

}  // namespace varn::client
