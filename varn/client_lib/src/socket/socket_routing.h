// Incoming peer-socket traffic: the streams the remote side opens for
// reliable sockets and the socket datagrams of unreliable ones, matched to
// the room's sockets (or making an inbound socket for a new one) and
// delivered as socket messages.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "varn/client_lib/src/room/room_shared.h"
#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/webtransport/uni_acceptor.h"

namespace varn::client {

// A stream whose hello answers an own socket (inbound flag set) goes to
// that socket when remote peer and port match one; a stream that opens a
// socket (flag clear) goes to the inbound socket of its address, made and
// registered on first sight. A reader task on `executor` then delivers the
// stream's messages until it ends. Dropped: streams for unknown own
// sockets, addresses with peer id 0, everything once the room is gone.
void accept_room_stream(const asio::any_io_executor& executor,
                        const std::weak_ptr<RoomShared>& room,
                        webtransport::AcceptedUniStream stream);

// The same matching for a socket datagram; its payload is delivered as one
// message.
void deliver_socket_datagram(const std::shared_ptr<RoomShared>& room,
                             const SocketDatagram& datagram);

}  // namespace varn::client
