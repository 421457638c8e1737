// Incoming peer-socket traffic: the streams the remote side opens for
// reliable sockets and the socket datagrams of unreliable ones, matched to
// the room's sockets (or making an inbound socket for a new one) and
// delivered as socket messages.
#pragma once

#include <asio/any_io_executor.hpp>
#include <deque>
#include <memory>

#include "varn/client_lib/src/session/room_session.h"
#include "varn/client_lib/src/socket/member_ledger.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/common/src/datagram/media_datagram.h"

namespace varn::client {

// The streams the remote side opens on one connection of a room, as its
// worker takes them. A stream whose hello answers an own socket (inbound
// flag set) goes to that socket when remote peer and port match one; a
// stream that opens a socket (flag clear) goes to the inbound socket of its
// address, made and registered on first sight for a peer of the room. A
// reader task on `executor` then delivers the stream's messages until it
// ends. Dropped: streams for unknown own sockets, addresses with peer id 0,
// new sockets past the room's or the peer's share of open inbound sockets
// (kMaxInboundSockets, kInboundSocketsPerPeer), streams for inbound sockets
// the program closed, everything once the room is gone. Stopped: streams
// past their peer's share of socket streams (kSocketStreamsPerPeer), judged
// after the sockets the program let go of that their pressure lets close
// have given theirs back (SocketTable::take_stream_place), streams whose
// first message stalls while the connection's socket streams are crowded
// (FirstMessageWatch), and, while the peer's streams are at their share or
// the streams crowded, the older streams of a socket with several open and
// none inside a message (a sender writes on one; idle ones beside it held
// slots for nothing). Every stream read or held has its place in the
// room's MemberLedger, which only the room's socket table reaches.
//
// A stream of a peer the room does not know is held, unread, until the
// server's PeerJoined for it: the server sends that before anything of the
// peer's, and the worker takes session events in arrival order, but QUIC
// does not order the room stream against the peer's new stream, so that
// stream may arrive first. kHeldStreams are held at most (the oldest
// refused first), except while the room's events are behind the program
// (it left them unread past their bound, and has not read all since): a
// member announced behind them is not known until the program reads, so
// then a peer's held streams count against its share of streams like read
// ones, and none is refused for another peer's. Pool thread only.
class InboundStreams {
 public:
  InboundStreams(asio::any_io_executor executor, std::weak_ptr<SocketTable> table);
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

  struct Held {
    AcceptedSocketStream stream;
    MemberLedger::StreamPlace place;
  };
  // `place`: the stream's, when it was held.
  void take(AcceptedSocketStream stream, MemberLedger::StreamPlace place);
  void hold(SocketTable& table, AcceptedSocketStream stream);

  asio::any_io_executor executor_;
  std::weak_ptr<SocketTable> table_;
  std::deque<Held> held_;
};

// The same matching for a socket datagram; its payload is delivered as one
// message. A datagram of a peer the room does not know is refused, or, while
// the room stream waits for the program to read events (the peer may be a
// member announced behind them), dropped and counted as a dropped socket
// datagram.
void deliver_socket_datagram(SocketTable& table, const SocketDatagram& datagram);

}  // namespace varn::client
