#include "varn/client_lib/src/worker/datagrams.h"

#include <gtest/gtest.h>

#include "varn/client_lib/src/room/testing/room_record.h"
#include "varn/common/src/datagram/testing/room_datagram_cases.h"
#include "varn/common/src/testing/hex.h"

namespace varn::client {
namespace {

using testing::RoomRecord;
using varn::testing::from_hex;
using varn::testing::to_hex;

Position at(uint8_t channel, int32_t x, int32_t y = 0, int32_t z = 0) {
  return Position{{x}, {y}, {z}, channel};
}

// Each path reads a datagram after its prefix, whatever the prefix's
// length. A datagram cut inside its prefix is never stamped; sending and
// receiving read it from its second byte, where these cuts hold no media
// datagram.
TEST(RoomDatagramPaths, EveryPrefixLengthWholeOrCut) {
  const std::vector<uint8_t> unstamped = from_hex("00 00 91 92 02 10");  // channel 2 at x = 1
  const std::vector<uint8_t> stamped = from_hex("00 07 91 92 02 10");
  for (const auto& c : varn::testing::kPrefixCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> cut = varn::testing::cut_prefix(c);

    auto result = stamp_own_peer_id(varn::testing::with_prefix(c, unstamped), 7);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(to_hex(**result), to_hex(varn::testing::with_prefix(c, stamped)));
    auto cut_result = stamp_own_peer_id(cut, 7);
    EXPECT_TRUE(cut_result && !cut_result->has_value());

    RoomRecord record;
    EXPECT_TRUE(send_room_datagram(*record.room, cut));
    {
      auto lock = record.room->lock_join_data();
      EXPECT_TRUE(record.room->join_data().positions.empty());
    }
    EXPECT_TRUE(send_room_datagram(*record.room, varn::testing::with_prefix(c, unstamped)));
    {
      auto lock = record.room->lock_join_data();
      EXPECT_EQ(record.room->join_data().positions, std::vector{at(2, 16)});
    }

    handle_room_datagram(record.room, record.sockets, cut);
    EXPECT_TRUE(record.handler->events().empty());
    const std::vector<uint8_t> received = varn::testing::with_prefix(c, stamped);
    handle_room_datagram(record.room, record.sockets, received);
    auto events = record.handler->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<DatagramReceived>(events.back()),
              (DatagramReceived{7, 0, 0x4, record.room->id(), received}));
  }
}

// Own peer id 7 unless a case says otherwise. Empty `stamped`: unchanged.
TEST(StampOwnPeerId, RewritesSenderZeroOnlyInPositionAndAudioDatagrams) {
  struct Case {
    const char* name;
    const char* datagram;
    uint32_t own;
    const char* stamped;
  };
  const Case cases[] = {
      {"positions, sender 0", "00 00 00 91 92 02 10", 7, "00 00 07 91 92 02 10"},
      {"audio, sender 0, body kept",
       "00 01 00 91 90 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 02 ab cd", 7,
       "00 01 07 91 90 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 02 ab cd"},
      {"a wide own id", "00 00 00 90", 300, "00 00 cd 01 2c 90"},
      {"a two-byte prefix stays", "40 00 00 00 90", 7, "40 00 00 07 90"},
      {"bytes after the header stay", "00 00 00 90 ff", 7, "00 00 07 90 ff"},
      {"already the own id", "00 01 07 90 80", 7, ""},
      {"socket data", "00 02 03 00 00 ff", 7, ""},
      {"unknown kind naming another sender", "00 05 2a 90", 7, ""},
      {"a single byte", "00", 7, ""},
      {"empty", "", 7, ""},
      {"shorter than its prefix", "c0 00 00", 7, ""},
      {"header does not decode", "00 00 c1", 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = stamp_own_peer_id(from_hex(c.datagram), c.own);
    ASSERT_TRUE(result);
    if (*c.stamped == '\0') {
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ(to_hex(**result), to_hex(from_hex(c.stamped)));
    }
  }
}

TEST(StampOwnPeerId, RefusesAnotherSender) {
  for (const char* datagram : {"00 00 2a 90", "00 01 2a 90 80"}) {
    auto result = stamp_own_peer_id(from_hex(datagram), 7);
    ASSERT_FALSE(result) << datagram;
    EXPECT_EQ(result.error(), (SenderMismatch{42, 7}));
  }
}

TEST(RecordOwnPositions, KeepsOnePositionPerChannelInOrder) {
  struct Case {
    const char* name;
    std::vector<Position> own;
    std::vector<Position> sent;
    std::vector<Position> after;
  };
  const Case cases[] = {
      {"inserted in channel order",
       {at(1, 5), at(9, 5)},
       {at(4, 3), at(0, 2)},
       {at(0, 2), at(1, 5), at(4, 3), at(9, 5)}},
      {"overwritten", {at(1, 5), at(4, 5)}, {at(4, 0, 0, -3)}, {at(1, 5), at(4, 0, 0, -3)}},
      {"the origin removes", {at(1, 5), at(4, 5)}, {at(1, 0)}, {at(4, 5)}},
      {"the origin of an unknown channel adds nothing", {at(4, 5)}, {at(2, 0)}, {at(4, 5)}},
      {"the last entry of a channel wins",
       {},
       {at(3, 1), at(3, 2), at(3, 0), at(3, 7)},
       {at(3, 7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Position> own = c.own;
    record_own_positions(own, c.sent);
    EXPECT_EQ(own, c.after);
  }
}

TEST(ReceivedChannelMask, NearChannelsElseEveryNamedChannel) {
  const std::vector<Position> own = {at(1, 160), at(5, 0, 16)};
  // Channel 0 has no own position: its origin counts.
  EXPECT_EQ(received_channel_mask(std::vector{at(0, 16), at(1, 0), at(5, 0, 16)}, own), 0x21u);
  EXPECT_EQ(received_channel_mask(std::vector{at(1, 0), at(5, 0, 100), at(63, 999)}, own),
            (uint64_t{1} << 63) | 0x22u);
  EXPECT_EQ(received_channel_mask({}, own), 0u);
}

TEST(SendRoomDatagram, RecordsHeaderPositionsButNotSocketDataOrBadHeaders) {
  RoomRecord record;
  {
    auto lock = record.room->lock_join_data();
    record.room->join_data().positions = {at(1, 5)};
  }
  // No connection: every datagram is dropped after its positions count.
  for (const char* datagram :
       {"00 00 00 92 92 02 10 92 01 00", "00 05 00 91 93 07 00 20", "00 02 03 00 00 ff",
        "00 00 00 92 92 09 10 95 00 00 00 00 00", "00 01 00 91 92 0a 10 ff", ""}) {
    EXPECT_TRUE(send_room_datagram(*record.room, from_hex(datagram)));
  }
  auto lock = record.room->lock_join_data();
  // The audio datagram with a bad body still sent its header's channel 10.
  EXPECT_EQ(record.room->join_data().positions, (std::vector{at(2, 16), at(7, 0, 32), at(10, 16)}));
}

TEST(HandleRoomDatagram, DeliversDecodedDatagramsWithTheirMask) {
  RoomRecord record;
  // Own position on channel 3 at x = 100 units.
  EXPECT_TRUE(send_room_datagram(*record.room, from_hex("00 00 00 91 92 03 cd 06 40")));
  struct Case {
    const char* name;
    const char* datagram;
    uint32_t peer_id;  // 0: dropped
    uint64_t mask;
  };
  const Case cases[] = {
      {"near channel 3 only", "00 00 05 92 92 03 cd 06 40 92 04 cd 06 40", 5, 0x8},
      {"all far: the header's channels", "00 00 05 92 92 01 64 92 04 64", 5, 0x12},
      {"no positions", "00 00 05 90", 5, 0},
      {"audio", "00 01 09 91 90 83 01 ce 00 00 00 01 02 ce 00 00 07 08 04 c4 02 ab cd", 9, 0x1},
      {"unknown kind with a header", "00 05 06 91 92 02 10 ff ff", 6, 0x4},
      {"unknown kind without a header", "00 05 c1", 0, 0},
      {"socket data", "00 02 03 00 00 ff", 0, 0},
      {"five members", "00 00 05 91 95 00 00 00 00 00", 0, 0},
      {"bytes after positions", "00 00 05 90 ff", 0, 0},
      {"audio body cut", "00 01 05 90 83 01 ce 00", 0, 0},
      {"kind byte not a fixint", "00 80", 0, 0},
      {"a bare prefix", "00", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = record.handler->events().size();
    std::vector<uint8_t> bytes = from_hex(c.datagram);
    handle_room_datagram(record.room, record.sockets, bytes);
    auto events = record.handler->events();
    if (c.peer_id == 0) {
      EXPECT_EQ(events.size(), before);
      continue;
    }
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(std::get<DatagramReceived>(events.back()),
              (DatagramReceived{c.peer_id, 0, c.mask, record.room->id(), bytes}));
  }
}

TEST(HandleRoomDatagram, DropsWhenTheRoomIsGone) {
  RoomRecord record;
  std::weak_ptr<RoomShared> room = record.room;
  std::weak_ptr<SocketTable> sockets = record.sockets;
  auto handler = record.handler;
  record.sockets.reset();
  record.room.reset();
  handle_room_datagram(room, sockets, from_hex("00 00 05 90"));
  EXPECT_TRUE(handler->events().empty());
}

}  // namespace
}  // namespace varn::client
