// A room of the room client: the record shared between the binding, which
// holds it (RoomHandle), and the room's worker on the pool thread, which
// holds it weakly. Every field that both sides touch has its own lock; no
// two of them are ever held together, but for the member ledger's, a leaf
// that the connection-slot lock is held over at times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "varn/client_lib/src/connection_pool/connection_pool.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/member_ledger.h"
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

class PeerSocket;

// A socket's place in its room's socket map: the kind (0 reliable, 1
// unreliable) and a key made from its address (socket_map_key).
struct SocketMapKey {
  uint8_t kind = 0;
  uint64_t key = 0;
  friend bool operator==(const SocketMapKey&, const SocketMapKey&) = default;
};
// Mixes the key with a per-map random seed: peers choose the addresses.
struct SocketMapHash {
  uint64_t seed = 0;
  size_t operator()(const SocketMapKey& key) const;
};
// `open_inbound`: an inbound socket that counts against the room's and its
// peer's share of inbound sockets (MemberLedger): the program has not closed it, and it was
// still in use (held by the program, a waiting message or a stream's
// reader) when the shares were last found full.
struct SocketEntry {
  std::shared_ptr<PeerSocket> socket;
  bool open_inbound = false;
};
using SocketMap = std::unordered_map<SocketMapKey, SocketEntry, SocketMapHash>;

// Inbound sockets no longer open (see SocketEntry) that the map keeps
// (messages still reach a closed socket, as long as it is kept); past them
// the longest closed leaves the map, and its address makes a new socket
// next time.
inline constexpr size_t kClosedInboundSocketsKept = 1024;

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

class RoomShared : public std::enable_shared_from_this<RoomShared> {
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
  // ends (reset_connection_slot).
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

  // The current connection cell (a new reference).
  std::shared_ptr<ConnectionCell> current_connection() const;
  // Replaces the cell by a fresh empty one and the socket map by an empty
  // one: the connection has ended. The old cell is closed.
  void reset_connection_slot();
  // Closes the current cell for good: the room has ended.
  void close_connection_slot();

  // --- the socket map, under the connection-slot lock ---
  // Stores `socket` under `key`, replacing any socket stored there.
  void register_socket(SocketMapKey key, std::shared_ptr<PeerSocket> socket);
  std::shared_ptr<PeerSocket> find_socket(SocketMapKey key) const;
  // Stores `socket`, one the remote peer `peer_id` opens, unless one is
  // stored under `key`; the one stored. None, counting and logging a
  // refusal, when the peer is not in the room, or the room has
  // kMaxInboundSockets open inbound sockets or the peer
  // kInboundSocketsPerPeer.
  std::shared_ptr<PeerSocket> insert_inbound_socket(SocketMapKey key, uint32_t peer_id,
                                                    std::shared_ptr<PeerSocket> socket);
  // The program closed `socket`, stored under `key`: it no longer counts as
  // open (nothing when the map holds another socket there, e.g. after a
  // reconnect).
  void inbound_socket_closed(SocketMapKey key, const PeerSocket* socket);
  // The program let go of one of `peer_id`'s sockets: the let-go sockets
  // the pressure on the stream slots lets close are closed (see
  // take_stream_place). Pool thread.
  void socket_let_go(uint32_t peer_id);
  // The let-go sockets that were heard from too lately to close have had
  // time to fall quiet: those that did close, if the slots are still
  // crowded. Pool thread.
  void close_quiet_let_go_sockets();

  // --- the current connection's member ledger: socket routing's only way
  // to it ---
  // Whether the current connection's room has `peer_id` in it.
  bool is_member(uint32_t peer_id) const;
  // The room's members as the server's PeerJoined and PeerLeft events of
  // the current connection tell them; a peer that leaves takes the sockets
  // it opened out of the map.
  void add_member(uint32_t peer_id);
  void remove_member(uint32_t peer_id);
  // A place in `peer_id`'s share for one more socket stream, read or held.
  // Under pressure the open inbound sockets the program let go of (no
  // handle and no message of them left, see PeerSocket) are closed and
  // their streams stopped first, so that the stream is judged after they
  // gave their places back; no member's streams close another's sockets
  // that are still in use. With the peer at its share, only its own
  // let-go sockets close. With the slots crowded, every peer's let-go
  // socket closes once its streams have been quiet for kLetGoQuiet (a
  // sender still sending keeps it); those heard from more lately are
  // looked at again as they may fall quiet, so that slots come free within
  // seconds even if no new stream can arrive. Empty, counting and logging
  // a refusal, when the peer has its share (the caller stops the stream).
  MemberLedger::StreamPlace take_stream_place(uint32_t peer_id);
  // Whether the current connection's socket streams are crowded
  // (kSocketStreamsPressure read or held).
  bool socket_streams_crowded() const;
  // Whether `peer_id`'s streams are at its share or the streams crowded.
  bool socket_streams_under_pressure(uint32_t peer_id) const;
  // Inbound sockets refused so far (the peer was not in the room, or the
  // room or the peer had its share open, or a stream of it stalled).
  uint64_t refused_sockets() const { return refused_sockets_.load(); }
  // Counts a refused inbound socket of `peer_id` and logs it (rate-limited:
  // peers cause it). Not under the connection-slot lock.
  void refuse_socket(uint32_t peer_id, std::string_view reason);

  // Received reliable socket message bytes the program has not taken yet,
  // over all the room's sockets and connections: readers stop at
  // kUnreadSocketStreamBytes.
  const std::shared_ptr<UnreadBytes>& unread_socket_streams() const {
    return unread_socket_streams_;
  }

  // Received socket datagram bytes the program has not taken yet, over all
  // the room's sockets; datagrams that find kUnreadSocketDatagramBytes
  // reached are dropped and counted.
  const std::shared_ptr<UnreadBytes>& unread_socket_datagrams() const {
    return unread_socket_datagrams_;
  }
  uint64_t dropped_socket_datagrams() const { return dropped_socket_datagrams_.load(); }
  // Server events delivered to the program and not yet taken from its
  // event stream. Past kUnreadEventBytes the room stream is no longer read
  // (its events are held back, never dropped) until the program reads.
  const std::shared_ptr<UnreadBytes>& unread_events() const { return unread_events_; }
  // Server events dropped because their payload repeats a key the room reads.
  uint64_t repeated_key_events() const { return repeated_key_events_.load(); }
  void count_repeated_key_event() { repeated_key_events_.fetch_add(1); }
  void count_dropped_socket_datagram() { dropped_socket_datagrams_.fetch_add(1); }
  // The room server's address while the current cell holds a connection.
  std::optional<std::string> server_address() const;

  Downstream& downstream() { return *downstream_; }

  std::mutex& backoff_mutex() { return backoff_mutex_; }
  BackoffState& backoff() { return backoff_; }  // only under backoff_mutex()

 private:
  // Under the connection-slot lock: `entry`, stored under `key`, no longer
  // counts as open; the longest closed beyond kClosedInboundSocketsKept go
  // to `gone`.
  void close_inbound_locked(SocketMapKey key, SocketEntry& entry,
                            std::vector<std::shared_ptr<PeerSocket>>& gone);
  // Which let-go sockets may close now: all of `own_peer`'s, and with
  // `room_wide` every peer's that has been quiet for kLetGoQuiet.
  struct LetGoPressure {
    std::optional<uint32_t> own_peer;
    bool room_wide = false;
  };
  // Under the lock: closes the open inbound sockets nothing but the map
  // holds any more (the program let go of them) that `pressure` lets
  // close, so that a program that never closes inbound sockets does not
  // use up the shares; they go to `unused`, whose streams the caller stops
  // after unlocking. Let-go sockets heard from too lately are looked at
  // again once they may have fallen quiet: returns when, if that look is
  // newly due (the caller spawns it with look_again_at after unlocking).
  std::optional<std::chrono::steady_clock::time_point> close_let_go_locked(
      LetGoPressure pressure, std::vector<std::shared_ptr<PeerSocket>>& gone,
      std::vector<std::shared_ptr<PeerSocket>>& unused);
  // The same under the stream slots' pressure on `peer_id`'s sockets (none:
  // every peer's alike), locking; their streams are stopped (and their
  // places in the ledger given back) before it returns.
  void close_let_go_sockets(std::optional<uint32_t> peer_id);
  // Pool thread: close_quiet_let_go_sockets at `at`.
  void look_again_at(std::chrono::steady_clock::time_point at);
  // The stream slots' pressure as it stands for `peer_id`'s sockets.
  LetGoPressure stream_pressure_locked(std::optional<uint32_t> peer_id) const;
  std::shared_ptr<MemberLedger> ledger() const;

  const uint32_t id_;
  const std::weak_ptr<ConnectionPool> pool_;
  const std::optional<http::Url> gateway_;
  runtime::Sender<RoomCommand> commands_;

  mutable std::mutex slot_mutex_;
  std::shared_ptr<ConnectionCell> cell_;
  SocketMap sockets_;
  std::shared_ptr<MemberLedger> ledger_;
  // Closed inbound sockets of sockets_, the longest closed first (an entry
  // whose socket has left the map meanwhile is skipped).
  std::deque<std::pair<SocketMapKey, const PeerSocket*>> closed_inbound_;
  // When let-go sockets are next looked at again, while a look is due.
  std::optional<std::chrono::steady_clock::time_point> let_go_look_;
  std::atomic<uint64_t> refused_sockets_{0};
  const std::shared_ptr<UnreadBytes> unread_socket_streams_;
  const std::shared_ptr<UnreadBytes> unread_socket_datagrams_;
  std::atomic<uint64_t> dropped_socket_datagrams_{0};
  const std::shared_ptr<UnreadBytes> unread_events_;
  std::atomic<uint64_t> repeated_key_events_{0};

  std::mutex join_mutex_;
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
