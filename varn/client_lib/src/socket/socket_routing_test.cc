#include "varn/client_lib/src/socket/socket_routing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "varn/client_lib/src/room/server_events.h"
#include "varn/client_lib/src/room/testing/room_record.h"
#include "varn/client_lib/src/socket/peer_socket.h"
#include "varn/client_lib/src/socket/unread_bytes.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/testing/hex.h"

namespace varn::client {
namespace {

using testing::RoomRecord;

// Delivers a socket datagram that peer `peer_id` sends from its `port`.
void receive(const std::shared_ptr<RoomShared>& room, uint32_t peer_id, uint32_t port,
             std::string_view payload) {
  SocketDatagram datagram{*socket_address_new(peer_id, port),
                          0,
                          0,
                          {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
  deliver_socket_datagram(room, datagram);
}

struct Received {
  uint32_t peer_id = 0;
  uint32_t socket_id = 0;
  std::string payload;
  friend bool operator==(const Received&, const Received&) = default;
};

std::vector<Received> received(RoomRecord& record) {
  std::vector<Received> out;
  for (const auto& event : record.handler->events()) {
    const auto& message = std::get<SocketMessageReceived>(event);
    out.push_back({message.socket->remote_peer_id(), message.socket->id(),
                   std::string(message.bytes.begin(), message.bytes.end())});
  }
  return out;
}

// A server event given as MessagePack hex, through the room's event path.
void server_event(RoomRecord& record, std::string_view hex) {
  PassThroughFilter filter;
  auto value = msgpack::read_msgpack_value(varn::testing::from_hex(hex));
  ASSERT_TRUE(value);
  ASSERT_TRUE(filter_server_event(filter, record.room, std::move(*value)));
}

// {"PeerJoined": {"peer_id": 7}} and {"PeerLeft": {"peer_id": 7}}.
constexpr const char* kPeer7Joined = "81aa506565724a6f696e656481a7706565725f696407";
constexpr const char* kPeer7Left = "81a8506565724c65667481a7706565725f696407";

TEST(SocketRouting, OnlyPeersOfTheRoomOpenSockets) {
  RoomRecord record;
  auto& room = record.room;
  receive(room, 7, 1, "before joining");
  EXPECT_EQ(room->refused_sockets(), 1u);
  server_event(record, kPeer7Joined);
  EXPECT_TRUE(room->is_member(7));
  receive(room, 7, 1, "a");
  receive(room, 7, 1, "b");
  receive(room, 8, 1, "stranger");
  auto got = received(record);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "a");
  EXPECT_EQ(got[1], (Received{7, got[0].socket_id, "b"}));
  EXPECT_EQ(room->refused_sockets(), 2u);

  // Leaving takes the peer's sockets out of the room: its datagrams make
  // none again.
  server_event(record, kPeer7Left);
  EXPECT_FALSE(room->is_member(7));
  receive(room, 7, 1, "after leaving");
  EXPECT_EQ(received(record).size(), 2u);
  EXPECT_EQ(room->refused_sockets(), 3u);
}

TEST(SocketRouting, AReconnectForgetsTheMembers) {
  RoomRecord record;
  server_event(record, kPeer7Joined);
  record.room->reset_connection_slot();
  EXPECT_FALSE(record.room->is_member(7));
  receive(record.room, 7, 1, "x");
  EXPECT_TRUE(received(record).empty());
}

TEST(SocketRouting, InboundSocketsAreBoundedAndFreedByLeaving) {
  RoomRecord record;
  auto& room = record.room;
  room->add_member(7);
  room->add_member(9);
  for (uint32_t port = 1; port <= kMaxInboundSockets + 10; ++port) receive(room, 7, port, "x");
  std::set<uint32_t> sockets;
  for (const auto& message : received(record)) sockets.insert(message.socket_id);
  EXPECT_EQ(sockets.size(), kMaxInboundSockets);
  EXPECT_EQ(room->refused_sockets(), 10u);
  // A socket already taken still gets its datagrams; a new one of another
  // member does not while the room is full.
  receive(room, 7, 1, "again");
  receive(room, 9, 1, "full");
  EXPECT_EQ(received(record).back().payload, "again");
  EXPECT_EQ(room->refused_sockets(), 11u);
  room->remove_member(7);
  receive(room, 9, 1, "room again");
  EXPECT_EQ(received(record).back(),
            (Received{9, received(record).back().socket_id, "room again"}));
}

// Each datagram is charged its bytes and a fixed overhead, so empty ones
// are bounded too.
TEST(SocketRouting, UnreadSocketDatagramsAreBoundedPerRoom) {
  for (size_t size : {size_t{0}, size_t{1000}}) {
    RoomRecord record;
    auto& room = record.room;
    room->add_member(7);
    const std::string payload(size, 'p');
    const uint64_t charged = size + kUnreadMessageOverheadBytes;
    const size_t fitting = (kUnreadSocketDatagramBytes - 1) / charged;
    for (size_t i = 0; i < fitting + 5; ++i) receive(room, 7, 1 + i % 3, payload);
    EXPECT_EQ(record.handler->events().size(), fitting) << size;
    EXPECT_EQ(room->dropped_socket_datagrams(), 5u) << size;
    EXPECT_EQ(room->unread_socket_datagrams()->count(), fitting * charged) << size;
  }
}

}  // namespace
}  // namespace varn::client
