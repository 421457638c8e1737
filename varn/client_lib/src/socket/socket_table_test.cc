#include "varn/client_lib/src/socket/socket_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "varn/client_lib/src/room/testing/room_record.h"
#include "varn/client_lib/src/socket/peer_socket.h"
#include "varn/client_lib/src/socket/socket_routing.h"

namespace varn::client {
namespace {

using testing::RoomRecord;

constexpr uint32_t kPeer = 7;

SocketDatagram datagram_from(uint32_t port) {
  static const uint8_t payload[] = {1};
  return SocketDatagram{*socket_address_new(kPeer, port), 0, 0, payload};
}

SocketMapKey key_of(const PeerSocket& socket) {
  return SocketMapKey{static_cast<uint8_t>(socket.kind()), socket_map_key(socket.address())};
}

// A socket stored in the table belongs to the table's connection: it sends
// (an unreliable socket on a connection still being made drops the message
// and says nothing), where one of an earlier connection says "closed".
bool sends(PeerSocket& socket) {
  const uint8_t message[] = {2};
  return static_cast<bool>(socket.send(message));
}

TEST(SocketTable, AResetReplacesTheCellAndForgetsTheSocketsAndMembers) {
  RoomRecord record;
  auto& sockets = *record.sockets;
  sockets.add_member(kPeer);
  deliver_socket_datagram(sockets, datagram_from(1));
  auto inbound = sockets.find_socket(SocketMapKey{1, socket_address_new(kPeer, 1)->word});
  ASSERT_TRUE(inbound);
  EXPECT_TRUE(sends(*inbound));
  // No connection yet: no own socket.
  EXPECT_FALSE(open_socket(sockets, SocketKind::kUnreliable, kPeer, 1, 0, 0));
  auto old_cell = record.room->current_connection();
  ASSERT_TRUE(old_cell->set(RoomConnection{{}, 4, "https://a/"}));
  auto own = open_socket(sockets, SocketKind::kUnreliable, kPeer, 1, 0, 0);
  ASSERT_TRUE(own);
  EXPECT_EQ(sockets.find_socket(key_of(*own)), own);

  sockets.reset_connection();
  EXPECT_NE(record.room->current_connection(), old_cell);
  EXPECT_FALSE(record.room->current_connection()->get());
  EXPECT_FALSE(old_cell->set(RoomConnection{{}, 5, "https://b/"}));  // closed
  EXPECT_FALSE(sockets.find_socket(key_of(*own)));
  EXPECT_FALSE(sockets.find_socket(key_of(*inbound)));
  EXPECT_FALSE(sockets.is_member(kPeer));
  EXPECT_FALSE(sends(*inbound));
}

// Sockets made while the connection is replaced on another thread: each
// one the table keeps is of the table's connection, never one made with
// the cell before. Run under ThreadSanitizer, which also checks that the
// threads take the table's and the cell's locks in one order. The
// connections are never set (a socket of a current connection still being
// made sends without a word), so the program's own sockets are refused;
// their attempts still take both locks.
TEST(SocketTable, SocketsMadeDuringResetsLandWithTheirOwnConnection) {
  RoomRecord record;
  auto sockets = record.sockets;
  sockets->add_member(kPeer);
  constexpr uint32_t kPorts = 2000;
  auto inbound_key = [](uint32_t port) {
    return SocketMapKey{1, socket_address_new(kPeer, port)->word};
  };
  std::atomic<bool> done{false};

  // The pool thread's part: connections end, and the peer is announced on
  // each new one.
  std::thread resets([&] {
    while (!done.load()) {
      sockets->reset_connection();
      sockets->add_member(kPeer);
      std::this_thread::yield();
    }
  });
  // The program's: own sockets asked for, and inbound ones of even ports
  // closed, meanwhile.
  std::thread program([&] {
    for (uint32_t port = 1; port <= kPorts; ++port) {
      EXPECT_FALSE(open_socket(*sockets, SocketKind::kUnreliable, kPeer, port, 0, 0));
      if (port % 2 != 0) continue;
      if (auto inbound = sockets->find_socket(inbound_key(port))) inbound->close();
    }
  });
  std::vector<std::shared_ptr<PeerSocket>> kept_open;
  for (uint32_t port = 1; port <= kPorts; ++port) {
    deliver_socket_datagram(*sockets, datagram_from(port));
    if (port % 2 == 0) continue;
    if (auto socket = sockets->find_socket(inbound_key(port))) {
      kept_open.push_back(std::move(socket));
    }
  }
  program.join();
  done.store(true);
  resets.join();

  ASSERT_FALSE(kept_open.empty());
  for (const auto& socket : kept_open) {
    if (sockets->find_socket(key_of(*socket)) == socket) {
      EXPECT_TRUE(sends(*socket));
    }
  }
}

}  // namespace
}  // namespace varn::client
