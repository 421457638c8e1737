/*
 * Describes the record types of records.h to Python. Each record gets a table of read-only fields;
 * the datagram also gets a computed data property and its own repr. Each def() or table() builds
 * its description once, on first call, from those tables. connection_stats turns the QUIC
 * connection's raw counters into the record a room hands out, deriving a loss percentage and a
 * round-trip time in milliseconds.
 */
#include "python/records.h"

#include <cstdio>
#include <string>

#include "python/bind.h"

namespace kavo::py {
namespace {

// The numbers match the SocketType enumerators (kReliable 0, kUnreliable 1), which is how a stored
// kind is found as its Python member.
constexpr EnumMember kSocketTypeMembers[] = {{"Reliable", 0}, {"Unreliable", 1}};

// Every field here is read-only; both setting and deleting one raise AttributeError, as the tests
// check.
const Member kConnectionStatsMembers[] = {
    readonly<&ConnectionStats::udp_tx_datagrams>("udp_tx_datagrams",
                                                 "The amount of outgoing UDP datagrams observed"),
    readonly<&ConnectionStats::udp_tx_bytes>(
        "udp_tx_bytes",
        "The total amount of bytes which have been transferred inside outgoing UDP datagrams"),
    readonly<&ConnectionStats::udp_rx_datagrams>("udp_rx_datagrams",
                                                 "The amount of incoming UDP datagrams observed"),
    readonly<&ConnectionStats::udp_rx_bytes>(
        "udp_rx_bytes",
        "The total amount of bytes which have been transferred inside incoming UDP datagrams"),
    readonly<&ConnectionStats::cwnd>("cwnd", "Current congestion window of the connection"),
    readonly<&ConnectionStats::congestion_events>("congestion_events",
                                                  "Congestion events on the connection"),
    readonly<&ConnectionStats::udp_tx_loss>("udp_tx_loss",
                                            "The packet loss percentage of outgoing UDP datagrams"),
    readonly<&ConnectionStats::rtt>(
        "rtt", "Current best estimate of the connection latency (round-trip-time) in milliseconds"),
};

// Each read of data copies the vector into a new bytes object, so two reads never return the same
// object.
Ref datagram_data(const Datagram& datagram) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(datagram.data.data()),
                                              static_cast<Py_ssize_t>(datagram.data.size())));
}

std::string datagram_repr(const Datagram& datagram) {
  // 24 bytes hold the longest text: "0x" plus the 16 hex digits of UINT64_MAX plus the terminator
  // needs 19.
  char mask[24];
  std::snprintf(mask, sizeof mask, "%#llx", static_cast<unsigned long long>(datagram.channel_mask));
  // printf's '#' flag leaves 0 without the prefix.
  std::string mask_text = datagram.channel_mask == 0 ? "0x0" : mask;
  // For example, peer 5, ssrc 9, mask 3 and 120 bytes give KavoDatagram(peer_id=5, ssrc_id=9,
  // channel_mask=0x3, len=120); room_ref is not shown.
  return "KavoDatagram(peer_id=" + std::to_string(datagram.peer_id) +
         ", ssrc_id=" + std::to_string(datagram.ssrc_id) + ", channel_mask=" + mask_text +
         ", len=" + std::to_string(datagram.data.size()) + ")";
}

const Member kDatagramMembers[] = {
    readonly<&datagram_data>("data", "Get the raw datagram data as bytes.", "bytes"),
    readonly<&Datagram::channel_mask>("channel_mask",
                                      "Bitmask of the channels the datagram was transmitted on"),
    readonly<&Datagram::room_ref>("room_ref", "The room reference ID"),
    readonly<&Datagram::peer_id>("peer_id", "The peer ID of the sender"),
    readonly<&Datagram::ssrc_id>(
        "ssrc_id",
        "Identifier of the media source, distinguishing successive streams of the same peer"),
    repr<&datagram_repr>(),
};

const Member kSocketInfoMembers[] = {
    readonly<&SocketInfo::unsent_bytes>("unsent_bytes", "Bytes queued but not yet transmitted"),
    readonly<&SocketInfo::remote_peer_id>("remote_peer_id", "The peer on the other end"),
    readonly<&SocketInfo::priority>("priority", "Priority the socket was opened with"),
    readonly<&SocketInfo::label>("label", "Application-defined label the socket was opened with"),
    readonly<&SocketInfo::kind>("kind", "Delivery guarantee"),
    readonly<&SocketInfo::is_inbound>("is_inbound", "Whether the remote peer opened this socket"),
};

constexpr const char kDatagramDoc[] =
    "A voice datagram received from a peer.\n"
    "\n"
    "```python\n"
    "async for datagram in room.datagrams():\n"
    "    decoders[datagram.peer_id].push(datagram.data)\n"
    "```";

}  // namespace

// The function-local static is initialized once, under the language's thread-safe rule, and every
// later call returns the same table.
const EnumTable& PyEnum<SocketType>::table() {
  static const EnumTable table("kavo_voice.KavoSocketType", "Delivery guarantee of a socket.",
                               kSocketTypeMembers);
  return table;
}

// The counters are copied as they are; only the loss and the rtt are derived.
ConnectionStats connection_stats(const varn::quic::Stats& stats) {
  ConnectionStats out;
  out.udp_tx_datagrams = stats.udp_tx_datagrams;
  out.udp_tx_bytes = stats.udp_tx_bytes;
  out.udp_rx_datagrams = stats.udp_rx_datagrams;
  out.udp_rx_bytes = stats.udp_rx_bytes;
  out.cwnd = stats.cwnd;
  out.congestion_events = stats.congestion_events;
  // With nothing sent, the loss keeps its default of 0 instead of dividing by zero. For example, 3
  // lost of 200 sent gives 3 / 200 * 100 = 1.5 percent.
  if (stats.udp_tx_datagrams != 0) {
    out.udp_tx_loss = static_cast<float>(static_cast<double>(stats.lost_packets) /
                                         static_cast<double>(stats.udp_tx_datagrams) * 100.0);
  }
  // Nanoseconds become milliseconds: 12,500,000 ns gives 12.5.
  out.rtt = static_cast<float>(static_cast<double>(stats.rtt_ns) / 1e6);
  return out;
}

// Like the other def()s, this builds the class once on first use and returns a reference to the
// same static.
const ClassDef& PyClass<ConnectionStats>::def() {
  static const ClassDef def = class_def<ConnectionStats>(
      "kavo_voice.KavoConnectionStats", "Statistics for the underlying connection of a room.",
      kConnectionStatsMembers);
  return def;
}

const ClassDef& PyClass<Datagram>::def() {
  static const ClassDef def =
      class_def<Datagram>("kavo_voice.KavoDatagram", kDatagramDoc, kDatagramMembers);
  return def;
}

const ClassDef& PyClass<SocketInfo>::def() {
  static const ClassDef def = class_def<SocketInfo>(
      "kavo_voice.KavoSocketInfo", "Snapshot of a socket's state.", kSocketInfoMembers);
  return def;
}

}  // namespace kavo::py
