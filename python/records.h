// Plain record classes handed out by rooms and sockets, and the socket kind
// enumeration: KavoConnectionStats, KavoDatagram, KavoSocketInfo, KavoSocketType.
#pragma once

#include <cstdint>
#include <vector>

#include "python/class.h"
#include "python/enum.h"
#include "varn/common/src/quic/conn_core.h"

namespace kavo::py {

// Delivery guarantee of a socket; the numbers are the socket kinds of the
// room client.
enum class SocketType : uint8_t { kReliable = 0, kUnreliable = 1 };

// Statistics of a room's current QUIC connection (KavoRoom.stats).
struct ConnectionStats {
  uint64_t udp_tx_datagrams = 0;
  uint64_t udp_tx_bytes = 0;
  uint64_t udp_rx_datagrams = 0;
  uint64_t udp_rx_bytes = 0;
  uint64_t cwnd = 0;
  uint64_t congestion_events = 0;
  float udp_tx_loss = 0;  // percent of sent packets lost; 0 when nothing was sent
  float rtt = 0;          // milliseconds
};

// The record of a connection's figures: loss as the percentage of sent
// packets declared lost, the smoothed round-trip time in milliseconds.
ConnectionStats connection_stats(const varn::quic::Stats& stats);

// A media datagram received by a room (KavoRoom.datagrams()).
struct Datagram {
  std::vector<uint8_t> data;  // as delivered: opened by the cipher, QUIC varint prefix included
  uint64_t channel_mask = 0;
  uint32_t room_ref = 0;  // KavoRoom.id of the receiving room
  uint32_t peer_id = 0;
  uint32_t ssrc_id = 0;
};

// A snapshot of a socket's state (KavoSocket.info).
struct SocketInfo {
  uint64_t unsent_bytes = 0;
  uint32_t remote_peer_id = 0;
  int32_t priority = 0;
  int32_t label = 0;
  SocketType kind = SocketType::kReliable;
  bool is_inbound = false;
};

template <>
struct PyEnum<SocketType> {
  static const EnumTable& table();
};
template <>
struct PyClass<ConnectionStats> {
  static const ClassDef& def();
};
template <>
struct PyClass<Datagram> {
  static const ClassDef& def();
};
template <>
struct PyClass<SocketInfo> {
  static const ClassDef& def();
};

}  // namespace kavo::py
