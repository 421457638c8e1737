#include "varn/client_lib/src/room/room_shared.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/socket/peer_socket.h"
#include "varn/common/src/random.h"
#include "varn/common/src/socket_address.h"

namespace varn::client {
namespace {

// The first attempt of a new room counts as if the previous one had begun
// this long ago, so it waits no time at all.
constexpr std::chrono::seconds kFirstAttemptQuiet{5};

std::chrono::steady_clock::time_point quiet_since(std::chrono::steady_clock::time_point now) {
  return now.time_since_epoch() >= kFirstAttemptQuiet ? now - kFirstAttemptQuiet : now;
}

// splitmix64's finaliser.
size_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<size_t>(x ^ (x >> 31));
}

uint64_t random_seed() {
  uint64_t seed = 0;
  fill_random({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
  return seed;
}

std::weak_ptr<PoolRuntime> runtime_of(const std::weak_ptr<ConnectionPool>& pool) {
  auto held = pool.lock();
  return held ? held->runtime_handle() : std::weak_ptr<PoolRuntime>();
}

}  // namespace

ConnectionCell::ConnectionCell()
    : ConnectionCell(runtime::make_watch<std::optional<SocketTarget>>(std::nullopt)) {}

ConnectionCell::ConnectionCell(TargetWatch watch)
    : target_(std::move(watch.first)), target_receiver_(std::move(watch.second)) {}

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
      sockets_(0, SocketMapHash{random_seed()}),
      ledger_(std::make_shared<MemberLedger>(random_seed())),
      unread_socket_streams_(
          std::make_shared<UnreadBytes>(kUnreadSocketStreamBytes, runtime_of(pool_))),
      unread_socket_datagrams_(
          std::make_shared<UnreadBytes>(kUnreadSocketDatagramBytes, runtime_of(pool_))),
      unread_events_(std::make_shared<UnreadBytes>(kUnreadEventBytes, runtime_of(pool_))),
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

RoomShared::~RoomShared() {
  cell_->close();
}

void RoomShared::reset_connection_slot() {
  auto old = std::make_shared<ConnectionCell>();
  SocketMap old_sockets(0, SocketMapHash{random_seed()});
  auto old_ledger = std::make_shared<MemberLedger>(random_seed());
  {
    std::lock_guard lock(slot_mutex_);
    std::swap(cell_, old);  // the old cell and sockets are released after unlocking
    std::swap(sockets_, old_sockets);
    std::swap(ledger_, old_ledger);
    closed_inbound_.clear();
  }
  listing_phase_.store(ListingPhase::kAwaitingJoined);
  old->close();
}

void RoomShared::close_connection_slot() {
  current_connection()->close();
}

size_t SocketMapHash::operator()(const SocketMapKey& key) const {
  return mix(key.key ^ seed ^ (uint64_t{key.kind} << 63));
}

size_t PeerIdHash::operator()(uint32_t peer_id) const {
  return mix(peer_id ^ seed);
}

void RoomShared::register_socket(SocketMapKey key, std::shared_ptr<PeerSocket> socket) {
  std::lock_guard lock(slot_mutex_);
  SocketEntry& entry = sockets_[key];
  // An own socket's key never names an inbound one (the flag bits differ).
  std::swap(entry.socket, socket);  // a replaced socket is released after unlocking
}

std::shared_ptr<PeerSocket> RoomShared::find_socket(SocketMapKey key) const {
  std::lock_guard lock(slot_mutex_);
  auto found = sockets_.find(key);
  return found == sockets_.end() ? nullptr : found->second.socket;
}

namespace {

// Sockets whose streams stop once the connection-slot lock is let go (a
// stop takes the QUIC connection's lock); declared before the lock.
class StopAfterUnlock {
 public:
  StopAfterUnlock() = default;
  StopAfterUnlock(const StopAfterUnlock&) = delete;
  StopAfterUnlock& operator=(const StopAfterUnlock&) = delete;
  ~StopAfterUnlock() {
    for (const auto& socket : sockets) socket->stop_streams();
  }
  std::vector<std::shared_ptr<PeerSocket>> sockets;
};

// Looks at the let-go sockets again at `at`, when some may have fallen
// quiet. Dropped with the pool's tasks.
asio::awaitable<void> look_at_let_go_sockets(std::weak_ptr<RoomShared> room,
                                             std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (auto held = room.lock()) held->close_quiet_let_go_sockets();
}

}  // namespace

std::shared_ptr<PeerSocket> RoomShared::insert_inbound_socket(SocketMapKey key, uint32_t peer_id,
                                                              std::shared_ptr<PeerSocket> socket) {
  StopAfterUnlock unused;
  std::vector<std::shared_ptr<PeerSocket>> gone;  // released after unlocking
  std::optional<std::chrono::steady_clock::time_point> look;
  std::string_view refused;
  {
    std::lock_guard lock(slot_mutex_);
    if (auto found = sockets_.find(key); found != sockets_.end()) return found->second.socket;
    if (!ledger_->is_member(peer_id)) {
      refused = "peer not in the room";
    } else {
      auto refusal = ledger_->socket_refusal(peer_id);
      if (refusal) {
        LetGoPressure pressure;
        if (ledger_->at_socket_share(peer_id)) pressure.own_peer = peer_id;
        pressure.room_wide = ledger_->sockets_full();
        look = close_let_go_locked(pressure, gone, unused.sockets);
        refusal = ledger_->socket_refusal(peer_id);
      }
      if (!refusal) {
        ledger_->open_socket(peer_id);
        return sockets_.emplace(key, SocketEntry{std::move(socket), true}).first->second.socket;
      }
      refused = *refusal;
    }
  }
  if (look) look_again_at(*look);
  refuse_socket(peer_id, refused);
  return nullptr;  // `socket` is released after unlocking
}

void RoomShared::inbound_socket_closed(SocketMapKey key, const PeerSocket* socket) {
  std::vector<std::shared_ptr<PeerSocket>> gone;  // released after unlocking
  std::lock_guard lock(slot_mutex_);
  auto found = sockets_.find(key);
  if (found == sockets_.end() || found->second.socket.get() != socket ||
      !found->second.open_inbound) {
    return;
  }
  close_inbound_locked(found->first, found->second, gone);
}

void RoomShared::close_inbound_locked(SocketMapKey key, SocketEntry& entry,
                                      std::vector<std::shared_ptr<PeerSocket>>& gone) {
  entry.open_inbound = false;
  ledger_->close_socket(socket_address_peer_id(SocketAddress{key.key}));
  closed_inbound_.emplace_back(key, entry.socket.get());
  while (closed_inbound_.size() > kClosedInboundSocketsKept) {
    auto [oldest_key, oldest] = closed_inbound_.front();
    closed_inbound_.pop_front();
    auto kept = sockets_.find(oldest_key);
    if (kept != sockets_.end() && kept->second.socket.get() == oldest &&
        !kept->second.open_inbound) {
      gone.push_back(std::move(kept->second.socket));
      sockets_.erase(kept);
    }
  }
}

std::optional<std::chrono::steady_clock::time_point> RoomShared::close_let_go_locked(
    LetGoPressure pressure, std::vector<std::shared_ptr<PeerSocket>>& gone,
    std::vector<std::shared_ptr<PeerSocket>>& unused) {
  const auto now = std::chrono::steady_clock::now();
  if (let_go_look_ && *let_go_look_ <= now) let_go_look_.reset();  // this is it, or later
  if (!pressure.own_peer && !pressure.room_wide) return std::nullopt;
  const bool leaves_unread = unread_socket_streams_->program_leaves_unread();
  std::optional<std::chrono::steady_clock::time_point> next_look;
  std::vector<SocketMapKey> keys;
  for (const auto& [key, entry] : sockets_) {
    // The map's reference is the only one: no program object or message
    // holds the socket (its streams' readers hold it weakly), and it is not
    // a socket whose first message is still on its way.
    if (!entry.open_inbound || entry.socket.use_count() != 1 ||
        entry.socket->reading_first_message()) {
      continue;
    }
    if (entry.socket->remote_peer_id() == pressure.own_peer) {
      keys.push_back(key);
    } else if (pressure.room_wide) {
      auto quiet_at = entry.socket->last_heard(now, leaves_unread) + kLetGoQuiet;
      if (quiet_at <= now) {
        keys.push_back(key);
      } else if (!next_look || quiet_at < *next_look) {
        next_look = quiet_at;
      }
    }
  }
  for (SocketMapKey key : keys) {
    SocketEntry& entry = sockets_.find(key)->second;
    unused.push_back(entry.socket);
    // Closing one may have taken an older closed one out, never an open one.
    close_inbound_locked(key, entry, gone);
  }
  if (!next_look || (let_go_look_ && *let_go_look_ <= *next_look)) return std::nullopt;
  let_go_look_ = next_look;
  return next_look;
}

RoomShared::LetGoPressure RoomShared::stream_pressure_locked(
    std::optional<uint32_t> peer_id) const {
  LetGoPressure pressure;
  if (peer_id && ledger_->at_stream_share(*peer_id)) pressure.own_peer = peer_id;
  pressure.room_wide = ledger_->streams_crowded();
  return pressure;
}

void RoomShared::close_let_go_sockets(std::optional<uint32_t> peer_id) {
  StopAfterUnlock unused;
  std::vector<std::shared_ptr<PeerSocket>> gone;  // released after unlocking
  std::optional<std::chrono::steady_clock::time_point> look;
  {
    std::lock_guard lock(slot_mutex_);
    look = close_let_go_locked(stream_pressure_locked(peer_id), gone, unused.sockets);
  }
  if (look) look_again_at(*look);
}

void RoomShared::look_again_at(std::chrono::steady_clock::time_point at) {
  auto pool = pool_.lock();
  if (pool) pool->runtime().spawn(look_at_let_go_sockets(weak_from_this(), at));
}

void RoomShared::socket_let_go(uint32_t peer_id) {
  close_let_go_sockets(peer_id);
}

void RoomShared::close_quiet_let_go_sockets() {
  close_let_go_sockets(std::nullopt);
}

std::shared_ptr<MemberLedger> RoomShared::ledger() const {
  std::lock_guard lock(slot_mutex_);
  return ledger_;
}

void RoomShared::refuse_socket(uint32_t peer_id, std::string_view reason) {
  refused_sockets_.fetch_add(1);
  static log::RateLimit limit;
  if (auto line = limit.admit()) {
    log::warn("room.socket_refused", {{"room", id_}, {"peer_id", peer_id}, {"reason", reason}},
              *line);
  }
}

bool RoomShared::is_member(uint32_t peer_id) const {
  return ledger()->is_member(peer_id);
}

MemberLedger::StreamPlace RoomShared::take_stream_place(uint32_t peer_id) {
  auto ledger = this->ledger();
  if (ledger->under_pressure(peer_id)) close_let_go_sockets(peer_id);
  if (!ledger->at_stream_share(peer_id)) return ledger->take_stream(peer_id);
  refuse_socket(peer_id, "peer has its share of socket streams open");
  return {};
}

bool RoomShared::socket_streams_crowded() const {
  return ledger()->streams_crowded();
}

bool RoomShared::socket_streams_under_pressure(uint32_t peer_id) const {
  return ledger()->under_pressure(peer_id);
}

void RoomShared::add_member(uint32_t peer_id) {
  ledger()->add_member(peer_id);
}

void RoomShared::remove_member(uint32_t peer_id) {
  StopAfterUnlock gone;  // the peer's sockets: their streams stop
  std::lock_guard lock(slot_mutex_);
  ledger_->remove_member(peer_id);
  for (auto entry = sockets_.begin(); entry != sockets_.end();) {
    // Inbound keys are the addresses as the opener wrote them: flag clear.
    SocketAddress opened{entry->first.key};
    if ((opened.word & 1) == 0 && socket_address_peer_id(opened) == peer_id) {
      gone.sockets.push_back(std::move(entry->second.socket));
      entry = sockets_.erase(entry);
    } else {
      ++entry;
    }
  }
}

std::optional<std::string> RoomShared::server_address() const {
  auto connection = current_connection()->get();
  if (!connection) return std::nullopt;
  return connection->server_url;
}

}  // namespace varn::client
