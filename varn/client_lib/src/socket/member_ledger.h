// What each remote peer of a room's connection has of the client's inbound
// socket capacity, in one ledger: whether the room knows it as a member,
// its open inbound sockets and its socket streams (read, or held until its
// PeerJoined). Every path that takes or gives back a socket or a stream
// goes through it, so that a peer's shares hold whichever way its sockets
// and streams come in; a held stream counts like a read one.
//
// One ledger per connection, owned by the room's socket table
// (socket_table.h) and replaced with its socket map when the connection
// ends (the old one's streams end with it; their places still go back to
// it). The mutex is a leaf: the table takes it under its own lock, and a
// stream's place is given back on any thread (a socket closed by the
// program stops its streams there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "varn/common/src/quic/stream_limits.h"

namespace varn::client {

// Open inbound sockets the remote peers of one connection may have in this
// room, and one peer's share of them: a realistic room (dozens of peers,
// each with a few sockets to us) stays far below, while a peer that makes
// up addresses can neither make the map grow without bound nor take the
// room's sockets from the others.
inline constexpr size_t kMaxInboundSockets = 1024;
inline constexpr size_t kInboundSocketsPerPeer = 64;
// Socket streams one remote peer may have read or held at once: half of
// the connection's incoming unidirectional stream slots, so that one
// member's streams never hold them all and the others' still arrive.
// Streams past it are stopped (the sender's socket fails) and counted as
// refused.
inline constexpr size_t kSocketStreamsPerPeer = quic::kMaxIncomingUniStreams / 2;
// Streams read or held over all peers past which the sockets the program
// let go of are closed, so that their streams give their slots back, and a
// stream whose first message stalls is stopped (see first_message_watch.h).
inline constexpr size_t kSocketStreamsPressure = quic::kMaxIncomingUniStreams * 3 / 4;

// Peer ids come from the server, so they are hashed with a seed.
struct PeerIdHash {
  uint64_t seed = 0;
  size_t operator()(uint32_t peer_id) const;
};

class MemberLedger : public std::enable_shared_from_this<MemberLedger> {
 public:
  // A socket stream's place in its peer's share, given back when the place
  // is destroyed. An empty place holds none.
  class StreamPlace {
   public:
    StreamPlace() = default;
    StreamPlace(StreamPlace&& other) noexcept;
    StreamPlace& operator=(StreamPlace&& other) noexcept;
    StreamPlace(const StreamPlace&) = delete;
    StreamPlace& operator=(const StreamPlace&) = delete;
    ~StreamPlace();

    explicit operator bool() const { return ledger_ != nullptr; }

   private:
    friend class MemberLedger;
    StreamPlace(std::shared_ptr<MemberLedger> ledger, uint32_t peer_id)
        : ledger_(std::move(ledger)), peer_id_(peer_id) {}
    void give_back();

    std::shared_ptr<MemberLedger> ledger_;
    uint32_t peer_id_ = 0;
  };

  explicit MemberLedger(uint64_t seed);
  MemberLedger(const MemberLedger&) = delete;
  MemberLedger& operator=(const MemberLedger&) = delete;

  // Members, as the server's PeerJoined and PeerLeft tell them.
  bool is_member(uint32_t peer_id) const;
  void add_member(uint32_t peer_id);
  // The peer is no member, and its open sockets no longer count (the room
  // takes them out of its map).
  void remove_member(uint32_t peer_id);

  // Why one more open inbound socket of `peer_id` has no room (the room
  // has kMaxInboundSockets open, or the peer kInboundSocketsPerPeer); none
  // when it has.
  std::optional<std::string_view> socket_refusal(uint32_t peer_id) const;
  // Whether `peer_id` has kInboundSocketsPerPeer open, and whether the
  // room has kMaxInboundSockets.
  bool at_socket_share(uint32_t peer_id) const;
  bool sockets_full() const;
  void open_socket(uint32_t peer_id);
  void close_socket(uint32_t peer_id);

  // Whether `peer_id` has kSocketStreamsPerPeer streams read or held.
  bool at_stream_share(uint32_t peer_id) const;
  // Whether kSocketStreamsPressure streams are read or held over all peers.
  bool streams_crowded() const;
  // Whether the sockets the program let go of must give their streams back
  // now: `peer_id` is at its share of streams, or the streams are crowded.
  bool under_pressure(uint32_t peer_id) const;
  // A place for one more stream of `peer_id` (the caller checked its
  // share).
  StreamPlace take_stream(uint32_t peer_id);

 private:
  struct Member {
    bool member = false;
    size_t open_sockets = 0;
    size_t streams = 0;
  };
  using Members = std::unordered_map<uint32_t, Member, PeerIdHash>;

  bool at_socket_share_locked(uint32_t peer_id) const;
  bool at_stream_share_locked(uint32_t peer_id) const;
  // Under the lock: forgets an entry with nothing left in it.
  void drop_if_empty_locked(Members::iterator entry);

  mutable std::mutex mutex_;  // leaf
  Members members_;
  size_t open_sockets_ = 0;  // over all peers
  size_t streams_ = 0;       // over all peers
};

}  // namespace varn::client
