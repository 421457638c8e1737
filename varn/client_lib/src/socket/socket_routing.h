// Incoming peer-socket traffic: the streams the remote side opens for
// reliable sockets and the socket datagrams of unreliable ones, matched to
// the room's sockets (or making an inbound socket for a new one) and
// delivered as socket messages.
#pragma once

#include <asio/any_io_executor.hpp>
#include <deque>
#include <memory>
#include <unordered_map>

#include "varn/client_lib/src/room/room_session.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/quic/stream_limits.h"

namespace varn::client {

// Socket streams one remote peer may have read at once: half of the
// connection's incoming unidirectional stream slots, so that one member's
// streams never hold them all and the others' still arrive. Streams past it
// are stopped (the sender's socket fails) and counted as refused.
inline constexpr size_t kSocketStreamsPerPeer = quic::kMaxIncomingUniStreams / 2;
// Streams read at once over all peers past which the sockets the program
// let go of are closed, so that their streams give their slots back.
inline constexpr size_t kSocketStreamsPressure = quic::kMaxIncomingUniStreams * 3 / 4;

// The socket streams of one connection being read, by peer. Pool thread
// only.
class StreamShares {
 public:
  bool at_share(uint32_t peer_id) const;
  bool nearly_all_taken() const;
  void take(uint32_t peer_id);
  void give_back(uint32_t peer_id);

 private:
  std::unordered_map<uint32_t, size_t> by_peer_;
  size_t total_ = 0;
};

// The streams the remote side opens on one connection of a room, as its
// worker takes them. A stream whose hello answers an own socket (inbound
// flag set) goes to that socket when remote peer and port match one; a
// stream that opens a socket (flag clear) goes to the inbound socket of its
// address, made and registered on first sight for a peer of the room. A
// reader task on `executor` then delivers the stream's messages until it
// ends. Dropped: streams for unknown own sockets, addresses with peer id 0,
// new sockets past the room's or the peer's share of open inbound sockets
// (kMaxInboundSockets, kInboundSocketsPerPeer), everything once the room is
// gone. Stopped: streams past their peer's share of socket streams
// (kSocketStreamsPerPeer).
//
// A stream of a peer the room does not know is held, unread, until the
// server's PeerJoined for it: the server sends that before anything of the
// peer's, and the worker takes session events in arrival order, but QUIC
// does not order the room stream against the peer's new stream, so that
// stream may arrive first. kHeldStreams are held at most (the oldest
// refused first), except while the room stream waits for the program to
// read events: a member announced behind them is not known until the
// program reads, and its streams wait for that however many (each holds
// its stream slot, and QUIC flow control its data). Pool thread only.
class InboundStreams {
 public:
  InboundStreams(asio::any_io_executor executor, std::weak_ptr<RoomShared> room);
  ~InboundStreams();
  InboundStreams(const InboundStreams&) = delete;
  InboundStreams& operator=(const InboundStreams&) = delete;

  void accept(AcceptedSocketStream stream);
  // Takes the held streams whose peer is in the room by now.
  void peers_changed();
  // Refuses the held streams: their connection has ended.
  void clear();

 private:
  static constexpr size_t kHeldStreams = 8;

  asio::any_io_executor executor_;
  std::weak_ptr<RoomShared> room_;
  std::deque<AcceptedSocketStream> held_;
  std::shared_ptr<StreamShares> stream_shares_;  // shared with the readers
};

// The same matching for a socket datagram; its payload is delivered as one
// message. A datagram of a peer the room does not know is refused, or, while
// the room stream waits for the program to read events (the peer may be a
// member announced behind them), dropped and counted as a dropped socket
// datagram.
void deliver_socket_datagram(const std::shared_ptr<RoomShared>& room,
                             const SocketDatagram& datagram);

}  // namespace varn::client
