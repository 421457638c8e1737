#include "varn/client_lib/src/socket/member_ledger.h"

#include <gtest/gtest.h>

#include <vector>

namespace varn::client {
namespace {

// A stream's place counts against its peer's share and the pressure mark
// until it is given back, moved or not; one peer at its share puts only
// itself under pressure, while the mark over all peers (the streams
// crowded) puts everyone.
TEST(MemberLedger, StreamPlacesCountUntilGivenBack) {
  auto ledger = std::make_shared<MemberLedger>(1);
  std::vector<MemberLedger::StreamPlace> places;
  for (size_t i = 0; i + 1 < kSocketStreamsPerPeer; ++i) places.push_back(ledger->take_stream(7));
  EXPECT_FALSE(ledger->at_stream_share(7));
  EXPECT_FALSE(ledger->under_pressure(7));
  places.push_back(ledger->take_stream(7));
  EXPECT_TRUE(ledger->at_stream_share(7));
  EXPECT_TRUE(ledger->under_pressure(7));
  EXPECT_FALSE(ledger->under_pressure(8));
  EXPECT_FALSE(ledger->streams_crowded());

  while (places.size() + 1 < kSocketStreamsPressure) places.push_back(ledger->take_stream(8));
  EXPECT_FALSE(ledger->under_pressure(9));
  EXPECT_FALSE(ledger->streams_crowded());
  MemberLedger::StreamPlace last = ledger->take_stream(9);
  EXPECT_TRUE(ledger->under_pressure(9));
  EXPECT_TRUE(ledger->streams_crowded());
  MemberLedger::StreamPlace moved = std::move(last);
  EXPECT_TRUE(ledger->under_pressure(9));
  moved = {};
  EXPECT_FALSE(ledger->under_pressure(9));
  EXPECT_FALSE(ledger->streams_crowded());

  places.pop_back();  // one of peer 8's
  EXPECT_TRUE(ledger->at_stream_share(7));
  places.clear();
  EXPECT_FALSE(ledger->at_stream_share(7));
}

// Open sockets: a peer's share and the room's cap, each with its reason; a
// peer that leaves gives its open sockets back.
TEST(MemberLedger, OpenSocketsAreSharedOut) {
  auto ledger = std::make_shared<MemberLedger>(1);
  ledger->add_member(7);
  for (size_t i = 0; i < kInboundSocketsPerPeer; ++i) ledger->open_socket(7);
  EXPECT_EQ(ledger->socket_refusal(7), "peer has its share of inbound sockets open");
  ledger->close_socket(7);
  EXPECT_EQ(ledger->socket_refusal(7), std::nullopt);
  ledger->open_socket(7);

  uint32_t peer_id = 100;
  for (size_t open = kInboundSocketsPerPeer; open < kMaxInboundSockets; ++open) {
    if (open % kInboundSocketsPerPeer == 0) ledger->add_member(++peer_id);
    ledger->open_socket(peer_id);
  }
  EXPECT_EQ(ledger->socket_refusal(1), "room has its inbound sockets open");
  ledger->remove_member(7);
  EXPECT_FALSE(ledger->is_member(7));
  EXPECT_EQ(ledger->socket_refusal(1), std::nullopt);
  ledger->close_socket(7);  // one of the sockets it took along: nothing more
  ledger->open_socket(1);
  EXPECT_EQ(ledger->socket_refusal(1), std::nullopt);
}

}  // namespace
}  // namespace varn::client
