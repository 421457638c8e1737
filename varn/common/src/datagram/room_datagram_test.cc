/*
 * Checks the room datagram split, the media view and the prefix writer against the shared table of
 * prefix cases, one varint length each. Each case is tried whole with media, bare with no media,
 * and cut one byte short of its prefix.
 */
#include "varn/common/src/datagram/room_datagram.h"

#include <gtest/gtest.h>

#include <vector>

#include "varn/common/src/datagram/testing/room_datagram_cases.h"
#include "varn/common/src/testing/hex.h"

namespace varn {
namespace {

using testing::from_hex;
using testing::kPrefixCases;
using testing::to_hex;

const std::vector<uint8_t> kMedia = from_hex("00 07 91 90");

TEST(RoomDatagram, SplitsAfterThePrefixItsFirstByteAnnounces) {
  for (const auto& c : kPrefixCases) {
    SCOPED_TRACE(c.name);
    const auto whole = testing::with_prefix(c, kMedia);
    auto room = split_room_datagram(whole);
    ASSERT_TRUE(room);
    EXPECT_EQ(to_hex(room->prefix), to_hex(c.prefix));
    EXPECT_EQ(to_hex(room->media), to_hex(kMedia));
    // Pointer equality shows that room_datagram_media returns the same view into `whole` as the
    // split does.
    EXPECT_EQ(room_datagram_media(whole).data(), room->media.data());

    const auto bare = testing::with_prefix(c, {});
    ASSERT_TRUE(split_room_datagram(bare));
    EXPECT_TRUE(split_room_datagram(bare)->media.empty());

    const auto cut = testing::cut_prefix(c);
    // For the 1-byte case the cut datagram is empty, so the split fails on emptiness and the media
    // size is 0.
    EXPECT_FALSE(split_room_datagram(cut));
    // The room reads a cut datagram from its second byte.
    EXPECT_EQ(room_datagram_media(cut).size(), cut.empty() ? 0 : cut.size() - 1);
  }
}

TEST(RoomDatagram, PrefixWriterWritesTheQuarterStreamId) {
  for (const auto& c : kPrefixCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = {0xaa};  // appended after what is there
    append_room_datagram_prefix(c.session_id, out);
    std::vector<uint8_t> expected = {0xaa};
    expected.insert(expected.end(), c.prefix.begin(), c.prefix.end());
    EXPECT_EQ(to_hex(out), to_hex(expected));
  }
  std::vector<uint8_t> out;
  append_room_datagram_prefix(0, out);
  EXPECT_EQ(to_hex(out), to_hex(kSessionZeroPrefix));
  out.clear();
  // ~0 divided by 4 is 2^62 - 1, the largest 8-byte varint, so all eight bytes come out set.
  append_room_datagram_prefix(~uint64_t{0}, out);  // the largest id still fits
  EXPECT_EQ(to_hex(out), "ff ff ff ff ff ff ff ff");
}

}  // namespace
}  // namespace varn
