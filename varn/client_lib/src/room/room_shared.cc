#include "varn/client_lib/src/room/room_shared.h"

namespace varn::client {
namespace {

// The first attempt of a new room counts as if the previous one had begun
// this long ago, so it waits no time at all.
constexpr std::chrono::seconds kFirstAttemptQuiet{5};

std::chrono::steady_clock::time_point quiet_since(std::chrono::steady_clock::time_point now) {
  return now.time_since_epoch() >= kFirstAttemptQuiet ? now - kFirstAttemptQuiet : now;
}

}  // namespace

bool ConnectionCell::set(RoomConnection connection) {
  std::lock_guard lock(mutex_);
  if (connection_) return false;
  connection_ = std::move(connection);
  return true;
}

std::optional<RoomConnection> ConnectionCell::get() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

std::shared_ptr<quic::Connection> ConnectionCell::quic_connection() const {
  std::lock_guard lock(mutex_);
  return connection_ ? connection_->connection.lock() : nullptr;
}

RoomShared::RoomShared(uint32_t id, std::weak_ptr<ConnectionPool> pool,
                       std::optional<http::Url> gateway, HelloRoom join_data,
                       std::shared_ptr<Downstream> downstream,
                       runtime::Sender<RoomCommand> commands)
    : id_(id),
      pool_(std::move(pool)),
      gateway_(std::move(gateway)),
      commands_(std::move(commands)),
      cell_(std::make_shared<ConnectionCell>()),
      join_data_(std::move(join_data)),
      downstream_(std::move(downstream)),
      backoff_{0, quiet_since(std::chrono::steady_clock::now())} {}

std::optional<uint32_t> RoomShared::own_peer_id() const {
  uint32_t id = own_peer_id_.load();
  if (id == 0) return std::nullopt;
  return id;
}

std::shared_ptr<ConnectionCell> RoomShared::current_connection() const {
  std::lock_guard lock(slot_mutex_);
  return cell_;
}

void RoomShared::reset_connection_slot() {
  auto fresh = std::make_shared<ConnectionCell>();
  std::lock_guard lock(slot_mutex_);
  std::swap(cell_, fresh);  // the old cell is released after unlocking
}

std::optional<std::string> RoomShared::server_address() const {
  auto connection = current_connection()->get();
  if (!connection) return std::nullopt;
  return connection->server_url;
}

}  // namespace varn::client
