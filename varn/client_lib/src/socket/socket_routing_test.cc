#include "varn/client_lib/src/socket/socket_routing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "varn/base/src/testing/capture_sink.h"
#include "varn/client_lib/src/room/testing/room_record.h"
#include "varn/client_lib/src/session/unread_bytes.h"
#include "varn/client_lib/src/socket/peer_socket.h"
#include "varn/client_lib/src/worker/server_events.h"
#include "varn/common/src/testing/hex.h"

namespace varn::client {
namespace {

using testing::RoomRecord;

// Delivers a socket datagram that peer `peer_id` sends from its `port`.
void receive(const std::shared_ptr<SocketTable>& sockets, uint32_t peer_id, uint32_t port,
             std::string_view payload) {
  SocketDatagram datagram{*socket_address_new(peer_id, port),
                          0,
                          0,
                          {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
  deliver_socket_datagram(*sockets, datagram);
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
  ASSERT_TRUE(
      filter_server_event(filter, record.room, record.sockets, varn::testing::from_hex(hex)));
}

// {"PeerJoined": {"peer_id": 7}} and {"PeerLeft": {"peer_id": 7}}.
constexpr const char* kPeer7Joined = "81aa506565724a6f696e656481a7706565725f696407";
constexpr const char* kPeer7Left = "81a8506565724c65667481a7706565725f696407";

TEST(SocketRouting, OnlyPeersOfTheRoomOpenSockets) {
  RoomRecord record;
  auto& sockets = record.sockets;
  receive(sockets, 7, 1, "before joining");
  EXPECT_EQ(sockets->refused_sockets(), 1u);
  server_event(record, kPeer7Joined);
  EXPECT_TRUE(sockets->is_member(7));
  receive(sockets, 7, 1, "a");
  receive(sockets, 7, 1, "b");
  receive(sockets, 8, 1, "stranger");
  auto got = received(record);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "a");
  EXPECT_EQ(got[1], (Received{7, got[0].socket_id, "b"}));
  EXPECT_EQ(sockets->refused_sockets(), 2u);

  // Leaving takes the peer's sockets out of the room: its datagrams make
  // none again.
  server_event(record, kPeer7Left);
  EXPECT_FALSE(sockets->is_member(7));
  receive(sockets, 7, 1, "after leaving");
  EXPECT_EQ(received(record).size(), 2u);
  EXPECT_EQ(sockets->refused_sockets(), 3u);
}

TEST(SocketRouting, AReconnectForgetsTheMembers) {
  RoomRecord record;
  server_event(record, kPeer7Joined);
  record.sockets->reset_connection();
  EXPECT_FALSE(record.sockets->is_member(7));
  receive(record.sockets, 7, 1, "x");
  EXPECT_TRUE(received(record).empty());
}

// The socket the room made for the last datagram it delivered.
std::shared_ptr<PeerSocket> last_socket(RoomRecord& record) {
  return std::get<SocketMessageReceived>(record.handler->events().back()).socket;
}

// Each peer has a share of the room's open inbound sockets, and the room a
// cap over all peers: a peer at its share is refused while the others, and
// the sockets already taken, still get through.
TEST(SocketRouting, InboundSocketsAreSharedOutAmongPeers) {
  RoomRecord record;
  auto& sockets = record.sockets;
  const uint32_t peers = kMaxInboundSockets / kInboundSocketsPerPeer + 1;
  for (uint32_t peer_id = 1; peer_id <= peers; ++peer_id) sockets->add_member(peer_id);
  auto sink = std::make_shared<varn::testing::CaptureSink>();
  log::set_sink(sink, log::Level::kWarn);
  // Whatever an earlier test of this process logged, the burst's first line
  // is admitted.
  log::RateLimit::advance_clock_for_testing(log::RateLimit::kDefaultInterval);
  const uint32_t past_share = kInboundSocketsPerPeer + 10;
  for (uint32_t port = 1; port <= past_share; ++port) receive(sockets, 1, port, "x");
  log::set_sink(nullptr, log::Level::kWarn);
  EXPECT_EQ(received(record).size(), kInboundSocketsPerPeer);
  EXPECT_EQ(sockets->refused_sockets(), 10u);
  // Logged, once for the burst (with the count of lines earlier tests of
  // this process had refused, if any).
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 1u);
  std::erase_if(lines[0].fields, [](const auto& field) { return field.first == "suppressed"; });
  EXPECT_EQ(log::format_event(lines[0]),
            "room.socket_refused room=" + std::to_string(record.room->id()) +
                " peer_id=1 reason=\"peer has its share of inbound sockets open\"");
  receive(sockets, 1, 1, "again");
  EXPECT_EQ(received(record).back().payload, "again");

  // Up to the room's cap: the other peers fill it, one socket short of
  // their shares; then every new socket is refused, whoever opens it.
  for (uint32_t peer_id = 2; peer_id <= peers; ++peer_id) {
    for (uint32_t port = 1; port < kInboundSocketsPerPeer; ++port)
      receive(sockets, peer_id, port, "x");
  }
  std::set<uint32_t> socket_ids;
  for (const auto& message : received(record)) socket_ids.insert(message.socket_id);
  EXPECT_EQ(socket_ids.size(), kMaxInboundSockets);
  uint64_t refused = sockets->refused_sockets();
  receive(sockets, peers, kInboundSocketsPerPeer, "room full");
  EXPECT_EQ(sockets->refused_sockets(), refused + 1);

  // A peer that leaves gives its share back to the room.
  sockets->remove_member(1);
  receive(sockets, peers, kInboundSocketsPerPeer, "room again");
  EXPECT_EQ(received(record).back().payload, "room again");
}

// Only open sockets count: a peer may open and close sockets one after
// another for ever. A closed socket still gets its messages while the room
// keeps it; past kClosedInboundSocketsKept the longest closed is forgotten
// and its address makes a new socket.
TEST(SocketRouting, ClosedInboundSocketsLeaveTheShare) {
  RoomRecord record;
  auto& sockets = record.sockets;
  sockets->add_member(7);
  const uint32_t opened = 2000;
  std::vector<uint32_t> ids;
  for (uint32_t port = 1; port <= opened; ++port) {
    receive(sockets, 7, port, "x");
    auto fresh = record.handler->events(port - 1);
    ASSERT_EQ(fresh.size(), 1u) << port;
    auto socket = std::get<SocketMessageReceived>(fresh.front()).socket;
    ids.push_back(socket->id());
    socket->close();
    socket->close();  // counted once
  }
  EXPECT_EQ(sockets->refused_sockets(), 0u);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), opened);

  receive(sockets, 7, opened, "closed, still kept");
  EXPECT_EQ(received(record).back(), (Received{7, ids.back(), "closed, still kept"}));
  const uint32_t forgotten = opened - kClosedInboundSocketsKept;
  receive(sockets, 7, forgotten, "closed, forgotten");
  EXPECT_NE(received(record).back().socket_id, ids[forgotten - 1]);

  // The share is whole again: kInboundSocketsPerPeer open at once.
  for (uint32_t port = opened + 1; port < opened + kInboundSocketsPerPeer; ++port) {
    receive(sockets, 7, port, "open");
  }
  EXPECT_EQ(sockets->refused_sockets(), 0u);
  receive(sockets, 7, opened + kInboundSocketsPerPeer, "one too many");
  EXPECT_EQ(sockets->refused_sockets(), 1u);
}

// A socket closed after a reconnect belongs to the old map: it does not
// free a place in the new one.
TEST(SocketRouting, ClosingASocketOfAnEndedConnectionFreesNothing) {
  RoomRecord record;
  auto& sockets = record.sockets;
  sockets->add_member(7);
  receive(sockets, 7, 1, "old");
  auto old = last_socket(record);
  sockets->reset_connection();
  sockets->add_member(7);
  for (uint32_t port = 1; port <= kInboundSocketsPerPeer; ++port) receive(sockets, 7, port, "new");
  old->close();
  receive(sockets, 7, kInboundSocketsPerPeer + 1, "one too many");
  EXPECT_EQ(sockets->refused_sockets(), 1u);
}

// While events wait unread past their bound the room stream is not read,
// so a peer the room does not know may be a member announced behind them:
// its datagrams are dropped and counted, not refused.
TEST(SocketRouting, DatagramsOfUnknownPeersAreDroppedWhileEventsAreHeldBack) {
  RoomRecord record;
  auto& sockets = record.sockets;
  auto events = record.room->unread_events()->add(kUnreadEventBytes);
  receive(sockets, 9, 1, "meanwhile");
  EXPECT_EQ(sockets->dropped_socket_datagrams(), 1u);
  EXPECT_EQ(sockets->refused_sockets(), 0u);
  events.reset();  // the program reads
  receive(sockets, 9, 1, "stranger");
  EXPECT_EQ(sockets->dropped_socket_datagrams(), 1u);
  EXPECT_EQ(sockets->refused_sockets(), 1u);
  EXPECT_TRUE(record.handler->events().empty());
}

// Each datagram is charged its bytes and a fixed overhead, so empty ones
// are bounded too.
TEST(SocketRouting, UnreadSocketDatagramsAreBoundedPerRoom) {
  for (size_t size : {size_t{0}, size_t{1000}}) {
    RoomRecord record;
    auto& sockets = record.sockets;
    sockets->add_member(7);
    const std::string payload(size, 'p');
    const uint64_t charged = size + kUnreadMessageOverheadBytes;
    const size_t fitting = (kUnreadSocketDatagramBytes - 1) / charged;
    for (size_t i = 0; i < fitting + 5; ++i) receive(sockets, 7, 1 + i % 3, payload);
    EXPECT_EQ(record.handler->events().size(), fitting) << size;
    EXPECT_EQ(sockets->dropped_socket_datagrams(), 5u) << size;
    EXPECT_EQ(sockets->unread_socket_datagrams()->count(), fitting * charged) << size;
  }
}

}  // namespace
}  // namespace varn::client
