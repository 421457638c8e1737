/*
 * Tests the bit layout of SocketAddress words. Fixed cases map single bits of the peer id and the
 * port to their word positions and check that both gather functions invert the packing. Other
 * tests check the port limit, that socket_address_with_flag changes only bit 0 and the bits above
 * 52, and that every legal port round trips with a pseudo-random peer id.
 */
#include "varn/common/src/socket_address.h"

#include <gtest/gtest.h>

#include <random>

namespace varn {
namespace {

// The single-bit cases follow the BitRun tables. Peer bit 4 starts the run {4, 4, 8}, so it lands
// at word bit 8, giving 0x100. Port bit 3 starts the run {3, 12, 12}, giving word bit 12, or
// 0x1000. The two all-ones rows, 0x1FFFE0FF000F1E and 0x1F00FFF0E0, share no bits and together
// make 0x1FFFFFFFFFFFFE.
TEST(SocketAddress, PacksPeerIdAndPortIntoTheirBits) {
  const struct {
    uint32_t peer_id;
    uint32_t port;
    uint64_t word;
  } cases[] = {
      {0, 0, 0},
      {0xFFFFFFFF, 0xFFFFF, 0x1FFFFFFFFFFFFE},
      {1, 0, 0x2},                  // peer bit 0 -> word bit 1
      {0x10, 0, 0x100},             // peer bit 4 -> word bit 8
      {0x100, 0, 0x1000000},        // peer bit 8 -> word bit 24
      {0x10000, 0, 0x2000000000},   // peer bit 16 -> word bit 37
      {0x80000000, 0, 1ull << 52},  // peer bit 31 -> word bit 52
      {0, 1, 0x20},                 // port bit 0 -> word bit 5
      {0, 0x8, 0x1000},             // port bit 3 -> word bit 12
      {0, 0x8000, 0x100000000},     // port bit 15 -> word bit 32
      {0, 0x80000, 1ull << 36},     // port bit 19 -> word bit 36
      {0xFFFFFFFF, 0, 0x1FFFE0FF000F1E},
      {0, 0xFFFFF, 0x1F00FFF0E0},
  };
  for (const auto& c : cases) {
    auto address = socket_address_new(c.peer_id, c.port);
    ASSERT_TRUE(address) << c.peer_id << " " << c.port;
    EXPECT_EQ(address->word, c.word) << std::hex << c.peer_id << " " << c.port;
    EXPECT_EQ(socket_address_peer_id(*address), c.peer_id);
    EXPECT_EQ(socket_address_port(*address), c.port);
  }
}

// The limit applies to the port alone: 1 << 20 is the first refused value, and any peer id is
// accepted with the largest port.
TEST(SocketAddress, RefusesPortsOfTwentyOneBits) {
  EXPECT_FALSE(socket_address_new(0, 1 << 20));
  EXPECT_FALSE(socket_address_new(7, 0xFFFFFFFF));
  EXPECT_TRUE(socket_address_new(7, (1 << 20) - 1));
}

// The last two cases also set bits 53-63, and the result drops them, so words that differ only
// there compare equal after flagging.
TEST(SocketAddress, FlagReplacesBitZeroAndClearsUnusedBits) {
  const SocketAddress packed = *socket_address_new(0xDEADBEEF, 0xABCDE);
  const struct {
    uint64_t word;
    bool inbound;
    uint64_t result;
  } cases[] = {
      {0, true, 1},
      {1, false, 0},
      {packed.word, true, packed.word | 1},
      {packed.word | 1, false, packed.word},
      {packed.word | 0xFFE0000000000001, false, packed.word},
      {packed.word | 0xFFE0000000000000, true, packed.word | 1},
  };
  for (const auto& c : cases) {
    const SocketAddress flagged = socket_address_with_flag(SocketAddress{c.word}, c.inbound);
    EXPECT_EQ(flagged.word, c.result) << std::hex << c.word;
    // The flag and the unused bits never disturb the peer id and port.
    EXPECT_EQ(socket_address_peer_id(flagged), socket_address_peer_id(SocketAddress{c.word}));
    EXPECT_EQ(socket_address_port(flagged), socket_address_port(SocketAddress{c.word}));
  }
  EXPECT_EQ(socket_address_peer_id(socket_address_with_flag(packed, true)), 0xDEADBEEF);
  EXPECT_EQ(socket_address_port(socket_address_with_flag(packed, true)), 0xABCDEu);
}

// Visits each of the 2^20 ports once. The fixed seed repeats the same peer ids on every run, and
// ASSERT stops at the first failure instead of reporting up to a million.
TEST(SocketAddress, EveryPortRoundTripsWithRandomPeers) {
  std::mt19937 rng(20260613);
  for (uint32_t port = 0; port < kSocketPortLimit; ++port) {
    const uint32_t peer_id = static_cast<uint32_t>(rng());
    auto address = socket_address_new(peer_id, port);
    ASSERT_TRUE(address);
    // socket_address_new may set no bit outside 1-52, and that includes bit 0, the inbound flag.
    ASSERT_EQ(address->word & ~0x1FFFFFFFFFFFFEull, 0u);
    ASSERT_EQ(socket_address_peer_id(*address), peer_id);
    ASSERT_EQ(socket_address_port(*address), port);
  }
}

}  // namespace
}  // namespace varn
