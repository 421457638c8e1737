// A room's media datagrams: the sender stamp and the own positions on the
// way out, the channel mask and the delivery on the way in.
//
// A room datagram is the session's quarter stream id (a QUIC varint, 0x00
// for session 0) followed by a media datagram; both directions read it
// through room_datagram.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/socket/socket_table.h"
#include "varn/common/src/position.h"

namespace varn::client {

// A datagram that names a sender other than 0 and the own peer.
struct SenderMismatch {
  uint32_t claimed = 0;
  uint32_t own = 0;
  friend bool operator==(const SenderMismatch&, const SenderMismatch&) = default;
};

// The datagram as it leaves a joined room. A position or audio datagram
// built with sender 0 is written again with `own_peer_id` as its sender
// (prefix, positions and body byte for byte as they were): the new bytes.
// Every other datagram leaves unchanged: none. Errors: SenderMismatch for a
// position or audio datagram that names another sender.
Result<std::optional<std::vector<uint8_t>>, SenderMismatch> stamp_own_peer_id(
    std::span<const uint8_t> datagram, uint32_t own_peer_id);

// Applies the positions of a sent header, in order, to the own positions
// (sorted by channel, one per channel): an entry at the origin removes its
// channel's position, any other entry sets it.
void record_own_positions(std::vector<Position>& own_sorted, std::span<const Position> sent);

// The channels a received header is audible on: those whose entry lies near
// the own position of its channel; when there is none, every channel the
// header names (0 for a header without positions).
uint64_t received_channel_mask(std::span<const Position> sender,
                               std::span<const Position> own_sorted);

// A datagram longer than the room's connection carries.
struct DatagramTooLarge {
  size_t size_bytes = 0;
  size_t limit_bytes = 0;  // the longest that goes
  friend bool operator==(const DatagramTooLarge&, const DatagramTooLarge&) = default;
};
// "datagram can be at most {limit} bytes long (got {size})"
std::string to_string(const DatagramTooLarge& error);

// Sends a datagram on the room's current connection, first recording the
// positions of a position or audio header (or of an unknown kind whose
// header reads) as the own positions. Never blocks. An empty datagram, a
// room that is connecting, or a connection that has just ended or takes no
// datagrams drop it without a word, as does a path that shrank between the
// check and the send.
// Errors: DatagramTooLarge with the connection's current datagram limit
// (the largest DATAGRAM frame the peer takes that fits the path's packets,
// as quic::Connection::max_datagram_size says); nothing is sent or recorded
// then.
Result<void, DatagramTooLarge> send_room_datagram(RoomShared& room,
                                                  std::span<const uint8_t> datagram);

// A datagram received on the room's connection: position, audio and unknown
// datagrams with a header reach the downstream with their sender, stream id
// and channel mask. A datagram that does not decode is dropped with a log
// (one peer's bad datagram must not cost every listener its connection);
// socket data goes to the room's sockets (deliver_socket_datagram); empty
// datagrams and unknown kinds without a header are dropped, and so is
// everything once the room is gone.
void handle_room_datagram(const std::weak_ptr<RoomShared>& room,
                          const std::weak_ptr<SocketTable>& sockets, std::vector<uint8_t> datagram);

}  // namespace varn::client
