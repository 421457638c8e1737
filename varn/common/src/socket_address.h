// Socket addresses: one 64-bit word naming a peer socket in a room.
//
// The word interleaves the remote peer id (32 bits) and a 20-bit port chosen
// by the side that opens the socket; bit 0 tells which side opened it (0 on
// the opening side, 1 once the address arrived from the remote side):
//
//   bit   0      inbound flag
//   bits  1-4    peer id bits 0-3      bits 12-23  port bits 3-14
//   bits  5-7    port bits 0-2         bits 24-31  peer id bits 8-15
//   bits  8-11   peer id bits 4-7      bits 32-36  port bits 15-19
//   bits 37-52   peer id bits 16-31    bits 53-63  always 0
//
// On the wire the word is a bare MessagePack unsigned integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varn {

struct SocketAddress {
  uint64_t word = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Ports are below 2^20.
inline constexpr uint32_t kSocketPortLimit = uint32_t{1} << 20;

// Packs `peer_id` and `port` with the inbound flag clear; none when `port` is
// 2^20 or more.
std::optional<SocketAddress> socket_address_new(uint32_t peer_id, uint32_t port);

// The peer id gathered from the word (bit 0 is not read).
uint32_t socket_address_peer_id(SocketAddress address);

// The 20-bit port gathered from the word (bit 0 is not read).
uint32_t socket_address_port(SocketAddress address);

// The word with bit 0 replaced by `inbound` and bits 53-63 cleared.
SocketAddress socket_address_with_flag(SocketAddress address, bool inbound);

// The expectation text that decoders report when a value that should be a
// socket address has another type.
constexpr std::string_view expect_socket_address() {
  return "tuple struct SocketAddress";
}

}  // namespace varn
