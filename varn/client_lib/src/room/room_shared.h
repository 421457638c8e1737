// A room of the room client: the record shared between the binding, which
// holds it (RoomHandle, and through the room's socket table), and the
// room's worker on the pool thread, which holds it weakly. Every field that
// both sides touch has its own lock; no two of them are ever held together,
// but for the connection-cell lock, which the room's socket table takes
// under its own (socket_table.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn/client_lib/src/connection_pool/connection_pool.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/session/reliable_writer.h"
#include "varn/client_lib/src/session/unread_bytes.h"
#include "varn/common/src/http/url.h"
#include "varn/common/src/quic/connection.h"
#include "varn/common/src/room/call.h"
#include "varn/common/src/room/hello_room.h"
#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/runtime/watch.h"

namespace varn::client {

// Unread server events of one room: far more than a burst of the events a
// room server sends, and twice the longest frame of the room stream, so
// that one big event never waits behind small ones.
inline constexpr uint64_t kUnreadEventBytes = 32 << 20;

// What the binding asks of the room's worker; handled in order.
struct CallCommand {
  Call call;  // read by the binding; prepared and written by the worker
};
struct RefreshUserDataCommand {};
struct CloseCommand {};
using RoomCommand = std::variant<CallCommand, RefreshUserDataCommand, CloseCommand>;

// The room's open connection, as datagram sends, sockets and the dump see
// it. The connection is held weakly: the worker's session alone keeps it.
struct RoomConnection {
  std::weak_ptr<quic::Connection> connection;
  uint64_t session_id = 0;
  std::string server_url;  // the room server's address, as connected to
};

// The connection of one connect attempt: empty while the room connects,
// set once when the room is open; a new cell replaces it when that
// connection ends. Sockets keep the cell they were made with.
class ConnectionCell {
 public:
  ConnectionCell();
  // False when the cell was already set or closed.
  bool set(RoomConnection connection);
  std::optional<RoomConnection> get() const;
  // The QUIC connection while the cell holds one that is still up (no copy
  // of the rest: datagram sends ask for it each time).
  std::shared_ptr<quic::Connection> quic_connection() const;
  // Where reliable socket writers wait for the connection: set with the
  // cell, closed (after letting go of the connection) by close().
  runtime::WatchReceiver<std::optional<SocketTarget>> socket_target() const;
  // The cell's connection has ended or will never come (the room moved on
  // to another cell, or ended): writers still waiting give up.
  void close();

 private:
  using TargetWatch = std::pair<runtime::WatchSender<std::optional<SocketTarget>>,
                                runtime::WatchReceiver<std::optional<SocketTarget>>>;
  explicit ConnectionCell(TargetWatch watch);

  mutable std::mutex mutex_;  // leaf
  std::optional<RoomConnection> connection_;
  bool closed_ = false;
  runtime::WatchSender<std::optional<SocketTarget>> target_;
  runtime::WatchReceiver<std::optional<SocketTarget>> target_receiver_;
};

// Where the reconnect delay counts from (see backoff.h).
struct BackoffState {
  uint64_t level = 0;
  std::chrono::steady_clock::time_point last_attempt;
};

// A connection's listing of the peers already in the room: the PeerJoined
// events that follow its first Joined.
enum class ListingPhase : uint8_t {
  kAwaitingJoined,  // no Joined on this connection yet
  kListing,         // after the first Joined, until an event ends it
  kOver,
};

class RoomShared {
 public:
  RoomShared(uint32_t id, std::weak_ptr<ConnectionPool> pool, std::optional<http::Url> gateway,
             HelloRoom join_data, std::shared_ptr<Downstream> downstream,
             runtime::Sender<RoomCommand> commands);
  RoomShared(const RoomShared&) = delete;
  RoomShared& operator=(const RoomShared&) = delete;
  ~RoomShared();

  // --- any thread ---
  uint32_t id() const { return id_; }
  const std::optional<http::Url>& gateway() const { return gateway_; }
  const std::weak_ptr<ConnectionPool>& pool() const { return pool_; }
  // The own peer id once a Joined event named one; none while it is 0.
  std::optional<uint32_t> own_peer_id() const;
  void set_own_peer_id(uint32_t peer_id) { own_peer_id_.store(peer_id); }
  // Where the room is in its connection's listing (server_events.cc): set
  // by the events the room reads, back to kAwaitingJoined as a connection
  // ends (replace_connection_cell).
  ListingPhase listing_phase() const { return listing_phase_.load(); }
  void set_listing_phase(ListingPhase phase) { listing_phase_.store(phase); }

  // Queues a command for the worker; dropped once the worker has ended.
  void send_command(RoomCommand command) { commands_.send(std::move(command)); }
  void send_call(Call call) { send_command(CallCommand{std::move(call)}); }
  // Asks the worker to end the room. The room takes nothing new from then
  // on (close_asked), although the worker may not have read the request yet.
  void close() {
    close_asked_.store(true);
    send_command(CloseCommand{});
  }
  // True once the worker has ended.
  bool is_closed() const { return commands_.is_closed(); }
  // True once close() was called.
  bool close_asked() const { return close_asked_.load(); }

  // The join data, under its lock: what the next hello carries.
  std::unique_lock<std::mutex> lock_join_data() { return std::unique_lock(join_mutex_); }
  HelloRoom& join_data() { return join_data_; }  // only under lock_join_data()
  // A copy of the join data, and its room id alone, taken under its lock.
  HelloRoom join_data_copy() const;
  std::optional<std::string> room_id() const;

  // The current connection cell (a new reference).
  std::shared_ptr<ConnectionCell> current_connection() const;
  // Replaces the cell by a fresh empty one, and the listing phase starts
  // over: the connection has ended. Returns the old cell, which the caller
  // closes once it has let go of its locks. The room's socket table is its
  // one caller, under its own lock, so that the cell and the socket map
  // change in one step (SocketTable::reset_connection).
  std::shared_ptr<ConnectionCell> replace_connection_cell();
  // Closes the current cell for good: the room has ended.
  void close_connection_slot();

  // Server events delivered to the program and not yet taken from its
  // event stream. Past kUnreadEventBytes the room stream is no longer read
  // (its events are held back, never dropped) until the program reads.
  const std::shared_ptr<UnreadBytes>& unread_events() const { return unread_events_; }
  // Server events dropped because their payload repeats a key the room reads.
  uint64_t repeated_key_events() const { return repeated_key_events_.load(); }
  void count_repeated_key_event() { repeated_key_events_.fetch_add(1); }
  // The room server's address while the current cell holds a connection.
  std::optional<std::string> server_address() const;

  Downstream& downstream() { return *downstream_; }

  std::mutex& backoff_mutex() { return backoff_mutex_; }
  BackoffState& backoff() { return backoff_; }  // only under backoff_mutex()

 private:
  const uint32_t id_;
  const std::weak_ptr<ConnectionPool> pool_;
  const std::optional<http::Url> gateway_;
  runtime::Sender<RoomCommand> commands_;

  mutable std::mutex slot_mutex_;  // after the socket table's lock
  std::shared_ptr<ConnectionCell> cell_;
  const std::shared_ptr<UnreadBytes> unread_events_;
  std::atomic<uint64_t> repeated_key_events_{0};

  mutable std::mutex join_mutex_;
  HelloRoom join_data_;

  std::shared_ptr<Downstream> downstream_;

  std::mutex backoff_mutex_;
  BackoffState backoff_;

  std::atomic<uint32_t> own_peer_id_{0};
  std::atomic<ListingPhase> listing_phase_{ListingPhase::kAwaitingJoined};
  std::atomic<bool> close_asked_{false};
};

using RoomHandle = std::shared_ptr<RoomShared>;

}  // namespace varn::client
