// A room's socket table: the sockets of its current connection (own and
// inbound), the connection's member ledger, through which every socket and
// socket stream takes and gives back its place, and the room's socket
// counters and unread budgets. Held by the binding beside the room's
// record and by the room's worker, which resets it as connections end; it
// holds the record weakly, and the sockets and their readers hold it
// weakly.
//
// Locks, in the one order every path takes them: the table's lock, then
// the room's connection-cell lock (RoomShared::current_connection), then
// the leaves (the cell's own, the ledger's). The table's lock is held over
// the cell's in the two places that tie a socket to a connection, so that a
// socket never lands in a table of another connection than its cell's:
// reset_connection replaces the room's cell and the table's map and ledger
// in one step, and a socket is made with the room's current cell and stored
// in one step (register_own_socket, insert_inbound_socket). A socket made
// during a reconnect therefore goes either into the old map with the old
// cell (and is closed with it) or into the new map with the new one. A
// socket's own locks are never taken under the table's, but for reading
// a let-go socket's streams (PeerSocket::reading_first_message, last_heard),
// whose lock is a leaf; streams stop after the table's lock is let go (a
// stop takes the QUIC connection's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/session/unread_bytes.h"
#include "varn/client_lib/src/socket/member_ledger.h"
#include "varn/common/src/socket_address.h"

namespace varn::client {

class PeerSocket;
enum class SocketKind : uint8_t;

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

class SocketTable : public std::enable_shared_from_this<SocketTable> {
 public:
  explicit SocketTable(const std::shared_ptr<RoomShared>& room);
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;
  ~SocketTable();

  // The room the table belongs to; none once it is gone.
  std::shared_ptr<RoomShared> room() const { return room_.lock(); }
  const std::weak_ptr<ConnectionPool>& pool() const { return pool_; }

  // The room's connection has ended: its cell is replaced by a fresh empty
  // one (the old one closed) and the map and the ledger by empty ones, in
  // one step (see the lock order above). Pool thread.
  void reset_connection();

  // --- the socket map ---
  // Makes an own socket of `kind` at `address` on the room's current
  // connection and stores it under its key, replacing any socket stored
  // there. None while the room has no open connection, or once it is gone.
  std::shared_ptr<PeerSocket> register_own_socket(SocketKind kind, SocketAddress address,
                                                  int32_t priority, int32_t label);
  std::shared_ptr<PeerSocket> find_socket(SocketMapKey key) const;
  // The inbound socket the remote peer opened at `address` (as it wrote
  // it, inbound flag clear), stored under `key`: the one stored, or one
  // made on the room's current connection and stored. None once the room
  // is gone; none, counting and logging a refusal, when the peer is not in
  // the room, or the room has kMaxInboundSockets open inbound sockets or
  // the peer kInboundSocketsPerPeer.
  std::shared_ptr<PeerSocket> insert_inbound_socket(SocketKind kind, SocketAddress address,
                                                    int32_t priority, int32_t label);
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
  // peers cause it). Not under the table's lock.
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
  void count_dropped_socket_datagram() { dropped_socket_datagrams_.fetch_add(1); }

 private:
  // Under the lock: `entry`, stored under `key`, no longer counts as open;
  // the longest closed beyond kClosedInboundSocketsKept go to `gone`.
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

  const std::weak_ptr<RoomShared> room_;
  const uint32_t room_id_;  // for the log
  const std::weak_ptr<ConnectionPool> pool_;

  mutable std::mutex mutex_;  // before the room's connection-cell lock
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
};

}  // namespace varn::client
