#include "varn/common/src/socket_address.h"

namespace varn {
namespace {

// One run of bits moved between a peer id or port and the word.
struct BitRun {
  uint32_t from;   // lowest bit in the peer id or port
  uint32_t count;  // number of bits
  uint32_t to;     // lowest bit in the word
};

constexpr BitRun kPeerIdRuns[] = {{0, 4, 1}, {4, 4, 8}, {8, 8, 24}, {16, 16, 37}};
constexpr BitRun kPortRuns[] = {{0, 3, 5}, {3, 12, 12}, {15, 5, 32}};
constexpr uint64_t kUsedBits = 0x1FFFFFFFFFFFFE;  // bits 1-52

template <size_t N>
uint64_t scatter(uint32_t value, const BitRun (&runs)[N]) {
  uint64_t word = 0;
  for (const BitRun& run : runs) {
    const uint64_t bits = (value >> run.from) & ((uint64_t{1} << run.count) - 1);
    word |= bits << run.to;
  }
  return word;
}

template <size_t N>
uint32_t gather(uint64_t word, const BitRun (&runs)[N]) {
  uint32_t value = 0;
  for (const BitRun& run : runs) {
    const uint64_t bits = (word >> run.to) & ((uint64_t{1} << run.count) - 1);
    value |= static_cast<uint32_t>(bits << run.from);
  }
  return value;
}

}  // namespace

std::optional<SocketAddress> socket_address_new(uint32_t peer_id, uint32_t port) {
  if (port >= kSocketPortLimit) return std::nullopt;
  return SocketAddress{scatter(peer_id, kPeerIdRuns) | scatter(port, kPortRuns)};
}

uint32_t socket_address_peer_id(SocketAddress address) {
  return gather(address.word, kPeerIdRuns);
}

uint32_t socket_address_port(SocketAddress address) {
  return gather(address.word, kPortRuns);
}

SocketAddress socket_address_with_flag(SocketAddress address, bool inbound) {
  return SocketAddress{(address.word & kUsedBits) | (inbound ? 1 : 0)};
}

}  // namespace varn
