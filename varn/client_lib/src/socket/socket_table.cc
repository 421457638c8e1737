/*
 * Keeps one room's socket map and member ledger behind a single mutex, admitting inbound sockets
 * against the ledger's shares and closing inbound sockets the program let go when sockets or
 * streams run short. Work on the map and ledger happens under the lock; sockets to drop or stop
 * are gathered into locals declared before it, so their release and stream stops come after
 * unlocking. Closed inbound sockets stay findable in a bounded queue, and a timer coroutine
 * revisits let-go sockets that are not yet quiet.
 */
#include "varn/client_lib/src/socket/socket_table.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/socket/peer_socket.h"
#include "varn/client_lib/src/socket/seeded_hash.h"

namespace varn::client {
namespace {

std::weak_ptr<PoolRuntime> runtime_of(const std::weak_ptr<ConnectionPool>& pool) {
  auto held = pool.lock();
  return held ? held->runtime_handle() : std::weak_ptr<PoolRuntime>();
}

// Sockets whose streams stop once the table's lock is let go (a stop takes
// the QUIC connection's lock); declared before the lock.
class StopAfterUnlock {
 public:
  StopAfterUnlock() = default;
  StopAfterUnlock(const StopAfterUnlock&) = delete;
  StopAfterUnlock& operator=(const StopAfterUnlock&) = delete;
  // The vector keeps each socket alive until its streams stop here, even one already erased from
  // the map.
  ~StopAfterUnlock() {
    for (const auto& socket : sockets) socket->stop_streams();
  }
  std::vector<std::shared_ptr<PeerSocket>> sockets;
};

// Looks at the let-go sockets again at `at`, when some may have fallen
// quiet. Dropped with the pool's tasks.
asio::awaitable<void> look_at_let_go_sockets(std::weak_ptr<SocketTable> table,
                                             std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  std::error_code ignored;
  // The wait's error is ignored and the look runs anyway; since it holds the table weakly, a
  // pending look never keeps the table alive.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (auto held = table.lock()) held->close_quiet_let_go_sockets();
}

}  // namespace

size_t SocketMapHash::operator()(const SocketMapKey& key) const {
  // Kind goes into bit 63, so the same key hashes apart by kind: key 0x10 with kind 1 hashes as
  // 0x8000000000000010.
  return seeded_hash(key.key ^ (uint64_t{key.kind} << 63), seed);
}

SocketTable::SocketTable(const std::shared_ptr<RoomShared>& room)
    : room_(room),
      room_id_(room->id()),
      pool_(room->pool()),
      sockets_(0, SocketMapHash{random_hash_seed()}),
      ledger_(std::make_shared<MemberLedger>(random_hash_seed())),
      unread_socket_streams_(
          std::make_shared<UnreadBytes>(kUnreadSocketStreamBytes, runtime_of(pool_))),
      unread_socket_datagrams_(
          std::make_shared<UnreadBytes>(kUnreadSocketDatagramBytes, runtime_of(pool_))) {}

SocketTable::~SocketTable() = default;

void SocketTable::reset_connection() {
  // Declared before the lock, so that all of them are released after it.
  auto room = room_.lock();
  // Built before locking so the locked part is only swaps; afterwards these hold the old map and
  // ledger, which are destroyed after unlocking.
  SocketMap old_sockets(0, SocketMapHash{random_hash_seed()});
  auto old_ledger = std::make_shared<MemberLedger>(random_hash_seed());
  std::shared_ptr<ConnectionCell> old_cell;
  {
    std::lock_guard lock(mutex_);
    // With the room gone, no cell is replaced, but the map and ledger are still emptied.
    if (room) old_cell = room->replace_connection_cell();
    std::swap(sockets_, old_sockets);
    std::swap(ledger_, old_ledger);
    closed_inbound_.clear();
  }
  // Sockets still holding the old cell now find it closed.
  if (old_cell) old_cell->close();
}

std::shared_ptr<PeerSocket> SocketTable::register_own_socket(SocketKind kind, SocketAddress address,
                                                             int32_t priority, int32_t label) {
  auto room = room_.lock();
  if (!room) return nullptr;
  std::shared_ptr<PeerSocket> replaced;  // released after unlocking
  std::lock_guard lock(mutex_);
  auto cell = room->current_connection();
  // No socket while the cell's connection is unset, as before a first connect or after a reset.
  if (!cell->get()) return nullptr;  // no connection to bind the socket to
  // Own sockets take no ledger place; any socket already at this key is swapped into `replaced`
  // and dropped after unlocking.
  auto socket = std::make_shared<PeerSocket>(kind, weak_from_this(), std::move(cell), address,
                                             priority, label);
  // An own socket's key never names an inbound one (the flag bits differ).
  replaced = std::exchange(
      sockets_[SocketMapKey{static_cast<uint8_t>(kind), socket_map_key(address)}].socket, socket);
  return socket;
}

// While a caller holds the returned reference, the use count exceeds one and close_let_go_locked
// skips the socket.
std::shared_ptr<PeerSocket> SocketTable::find_socket(SocketMapKey key) const {
  std::lock_guard lock(mutex_);
  auto found = sockets_.find(key);
  return found == sockets_.end() ? nullptr : found->second.socket;
}

std::shared_ptr<PeerSocket> SocketTable::insert_inbound_socket(SocketKind kind,
                                                               SocketAddress address,
                                                               int32_t priority, int32_t label) {
  const SocketMapKey key{static_cast<uint8_t>(kind), address.word};
  const uint32_t peer_id = socket_address_peer_id(address);
  auto room = room_.lock();  // released after unlocking
  if (!room) return nullptr;
  StopAfterUnlock unused;
  std::vector<std::shared_ptr<PeerSocket>> gone;  // released after unlocking
  std::optional<std::chrono::steady_clock::time_point> look;
  std::string_view refused;
  {
    std::lock_guard lock(mutex_);
    // An address already stored, open or closed, returns its socket without touching the ledger.
    if (auto found = sockets_.find(key); found != sockets_.end()) return found->second.socket;
    if (!ledger_->is_member(peer_id)) {
      refused = "peer not in the room";
    } else {
      // On refusal, let-go sockets close under socket-count pressure (the peer's own when it is at
      // its share, quiet ones room-wide when the room is full), and the ledger is asked again.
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
        auto socket =
            std::make_shared<PeerSocket>(kind, weak_from_this(), room->current_connection(),
                                         socket_address_with_flag(address, true), priority, label);
        return sockets_.emplace(key, SocketEntry{std::move(socket), true}).first->second.socket;
      }
      refused = *refusal;
    }
  }
  // Only a refusal reaches here, so the re-look and the log run unlocked.
  if (look) look_again_at(*look);
  refuse_socket(peer_id, refused);
  return nullptr;
}

void SocketTable::inbound_socket_closed(SocketMapKey key, const PeerSocket* socket) {
  std::vector<std::shared_ptr<PeerSocket>> gone;  // released after unlocking
  std::lock_guard lock(mutex_);
  auto found = sockets_.find(key);
  // A stale close from a replaced socket, or a second close, gives no ledger place back.
  if (found == sockets_.end() || found->second.socket.get() != socket ||
      !found->second.open_inbound) {
    return;
  }
  close_inbound_locked(found->first, found->second, gone);
}

void SocketTable::close_inbound_locked(SocketMapKey key, SocketEntry& entry,
                                       std::vector<std::shared_ptr<PeerSocket>>& gone) {
  entry.open_inbound = false;
  ledger_->close_socket(socket_address_peer_id(SocketAddress{key.key}));
  closed_inbound_.emplace_back(key, entry.socket.get());
  // For example, the 1025th closed socket evicts the longest closed one, but only if its key still
  // maps to that socket and it is still closed; stale queue entries are just popped.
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

std::optional<std::chrono::steady_clock::time_point> SocketTable::close_let_go_locked(
    LetGoPressure pressure, std::vector<std::shared_ptr<PeerSocket>>& gone,
    std::vector<std::shared_ptr<PeerSocket>>& unused) {
  const auto now = std::chrono::steady_clock::now();
  if (let_go_look_ && *let_go_look_ <= now) let_go_look_.reset();  // this is it, or later
  if (!pressure.own_peer && !pressure.room_wide) return std::nullopt;
  const bool leaves_unread = unread_socket_streams_->program_leaves_unread();
  std::optional<std::chrono::steady_clock::time_point> next_look;
  std::vector<SocketMapKey> keys;
  // Keys are gathered first because closing can erase map entries mid-iteration.
  for (const auto& [key, entry] : sockets_) {
    // The map's reference is the only one: no program object or message
    // holds the socket (its streams' readers hold it weakly), and it is not
    // a socket whose first message is still on its way.
    if (!entry.open_inbound || entry.socket.use_count() != 1 ||
        entry.socket->reading_first_message()) {
      continue;
    }
    // With no own peer, the empty optional never equals a peer id, so only the room-wide branch
    // picks sockets.
    if (entry.socket->remote_peer_id() == pressure.own_peer) {
      keys.push_back(key);
    } else if (pressure.room_wide) {
      // A socket last heard at t closes at t + kLetGoQuiet or later; a later quiet time becomes a
      // candidate for the next look.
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
  // A look pending at 5 s makes a 7 s candidate return none, since the 5 s look rescans; a 3 s
  // candidate replaces it and is returned.
  if (!next_look || (let_go_look_ && *let_go_look_ <= *next_look)) return std::nullopt;
  let_go_look_ = next_look;
  return next_look;
}

SocketTable::LetGoPressure SocketTable::stream_pressure_locked(
    std::optional<uint32_t> peer_id) const {
  LetGoPressure pressure;
  if (peer_id && ledger_->at_stream_share(*peer_id)) pressure.own_peer = peer_id;
  pressure.room_wide = ledger_->streams_crowded();
  return pressure;
}

void SocketTable::close_let_go_sockets(std::optional<uint32_t> peer_id) {
  // Both outlive the locked block, so streams stop and sockets drop unlocked, before this returns.
  StopAfterUnlock unused;
  std::vector<std::shared_ptr<PeerSocket>> gone;  // released after unlocking
  std::optional<std::chrono::steady_clock::time_point> look;
  {
    std::lock_guard lock(mutex_);
    look = close_let_go_locked(stream_pressure_locked(peer_id), gone, unused.sockets);
  }
  if (look) look_again_at(*look);
}

void SocketTable::look_again_at(std::chrono::steady_clock::time_point at) {
  // With the pool gone, nothing is spawned, and let_go_look_ stays set until its time passes.
  auto pool = pool_.lock();
  if (pool) pool->runtime().spawn(look_at_let_go_sockets(weak_from_this(), at));
}

void SocketTable::socket_let_go(uint32_t peer_id) {
  // Judged by stream pressure, not by the socket counts insert_inbound_socket weighs.
  close_let_go_sockets(peer_id);
}

void SocketTable::close_quiet_let_go_sockets() {
  close_let_go_sockets(std::nullopt);
}

std::shared_ptr<MemberLedger> SocketTable::ledger() const {
  std::lock_guard lock(mutex_);
  // Callers use the copy unlocked; a concurrent reset swaps in a new ledger while this one stays
  // valid.
  return ledger_;
}

void SocketTable::refuse_socket(uint32_t peer_id, std::string_view reason) {
  refused_sockets_.fetch_add(1);
  // A function-local static: one limit is shared by every table, while the counter above counts
  // every refusal.
  static log::RateLimit limit;
  if (auto line = limit.admit()) {
    log::warn("room.socket_refused", {{"room", room_id_}, {"peer_id", peer_id}, {"reason", reason}},
              *line);
  }
}

bool SocketTable::is_member(uint32_t peer_id) const {
  return ledger()->is_member(peer_id);
}

MemberLedger::StreamPlace SocketTable::take_stream_place(uint32_t peer_id) {
  auto ledger = this->ledger();
  if (ledger->under_pressure(peer_id)) close_let_go_sockets(peer_id);
  if (!ledger->at_stream_share(peer_id)) return ledger->take_stream(peer_id);
  refuse_socket(peer_id, "peer has its share of socket streams open");
  return {};
}

bool SocketTable::socket_streams_crowded() const {
  return ledger()->streams_crowded();
}

bool SocketTable::socket_streams_under_pressure(uint32_t peer_id) const {
  return ledger()->under_pressure(peer_id);
}

void SocketTable::add_member(uint32_t peer_id) {
  ledger()->add_member(peer_id);
}

void SocketTable::remove_member(uint32_t peer_id) {
  StopAfterUnlock gone;  // the peer's sockets: their streams stop
  std::lock_guard lock(mutex_);
  ledger_->remove_member(peer_id);
  for (auto entry = sockets_.begin(); entry != sockets_.end();) {
    // Inbound keys are the addresses as the opener wrote them: flag clear.
    SocketAddress opened{entry->first.key};
    // Open and closed inbound sockets go alike; queue entries for erased ones are skipped later by
    // the key and identity check.
    if ((opened.word & 1) == 0 && socket_address_peer_id(opened) == peer_id) {
      gone.sockets.push_back(std::move(entry->second.socket));
      entry = sockets_.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace varn::client
