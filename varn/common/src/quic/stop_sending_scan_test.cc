#include "varn/common/src/quic/stop_sending_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "varn/common/src/testing/hex.h"

namespace varn::quic {
namespace {

std::vector<uint8_t> bytes(std::string_view hex) {
  return testing::from_hex(hex);
}

// One frame of every type QUIC v1 with datagrams defines, each on its own,
// the STOP_SENDING frames among them.
struct Frame {
  std::string name;
  std::string hex;
};
const Frame kFrames[] = {
    {"PADDING", "00"},
    {"PING", "01"},
    {"STOP_SENDING id 4 code 0x10c",
     "05"
     "04"
     "410c"},
    {"ACK with two more ranges",
     "02"
     "4064"
     "05"
     "02"
     "01"
     "00"
     "02"
     "01"
     "03"},
    {"ACK_ECN",
     "03"
     "0a"
     "00"
     "00"
     "01"
     "05"
     "06"
     "07"},
    {"RESET_STREAM",
     "04"
     "08"
     "01"
     "4100"},
    {"CRYPTO",
     "06"
     "00"
     "03"
     "aabbcc"},
    {"NEW_TOKEN",
     "07"
     "02"
     "abcd"},
    {"STREAM with offset and length",
     "0e"
     "04"
     "4010"
     "02"
     "6869"},
    {"STREAM with length and FIN",
     "0b"
     "00"
     "01"
     "7a"},
    {"MAX_DATA",
     "10"
     "80010000"},
    {"MAX_STREAM_DATA",
     "11"
     "04"
     "4400"},
    {"MAX_STREAMS bidi",
     "12"
     "14"},
    {"MAX_STREAMS uni",
     "13"
     "15"},
    {"DATA_BLOCKED",
     "14"
     "01"},
    {"STREAM_DATA_BLOCKED",
     "15"
     "04"
     "02"},
    {"STREAMS_BLOCKED bidi",
     "16"
     "03"},
    {"STREAMS_BLOCKED uni",
     "17"
     "04"},
    {"NEW_CONNECTION_ID",
     "18"
     "01"
     "00"
     "04"
     "01020304"
     "00112233445566778899aabbccddeeff"},
    {"RETIRE_CONNECTION_ID",
     "19"
     "01"},
    {"PATH_CHALLENGE",
     "1a"
     "0102030405060708"},
    {"PATH_RESPONSE",
     "1b"
     "0102030405060708"},
    {"STOP_SENDING id 8 code 0 (8-byte code)",
     "05"
     "08"
     "c000000000000000"},
    {"HANDSHAKE_DONE", "1e"},
    {"DATAGRAM with length",
     "31"
     "03"
     "000102"},
    {"CONNECTION_CLOSE transport",
     "1c"
     "0a"
     "06"
     "02"
     "6f6b"},
    {"CONNECTION_CLOSE application",
     "1d"
     "4100"
     "00"},
};
const std::vector<StopSendingFrame> kStops = {{4, 0x10c}, {8, 0}};

TEST(StopSendingScan, FindsEveryStopAmongAllFrameTypesInOrder) {
  std::vector<uint8_t> payload;
  for (const Frame& frame : kFrames) {
    auto b = bytes(frame.hex);
    payload.insert(payload.end(), b.begin(), b.end());
  }
  std::vector<StopSendingFrame> found;
  EXPECT_TRUE(scan_stop_sending(payload, found));
  EXPECT_EQ(found, kStops);
}

// Cut anywhere inside a frame, the walk fails there, keeping the stops of
// the frames before the cut; cut between frames, it succeeds.
TEST(StopSendingScan, EveryTruncatedPrefixFailsInsideTheCutFrame) {
  std::vector<uint8_t> payload;
  std::vector<size_t> frame_ends;
  std::vector<size_t> stops_before;  // stops in the frames up to each end
  size_t stops = 0;
  for (const Frame& frame : kFrames) {
    auto b = bytes(frame.hex);
    payload.insert(payload.end(), b.begin(), b.end());
    frame_ends.push_back(payload.size());
    if (frame.name.rfind("STOP_SENDING", 0) == 0) ++stops;
    stops_before.push_back(stops);
  }
  size_t frame = 0;
  size_t complete_stops = 0;
  for (size_t length = 0; length <= payload.size(); ++length) {
    while (frame < frame_ends.size() && frame_ends[frame] <= length) {
      complete_stops = stops_before[frame];
      ++frame;
    }
    bool at_boundary = length == 0 || frame_ends[frame - 1] == length;
    std::vector<StopSendingFrame> found;
    bool ok = scan_stop_sending(std::span(payload).first(length), found);
    EXPECT_EQ(ok, at_boundary) << "prefix of " << length << " bytes";
    EXPECT_EQ(found, std::vector(kStops.begin(), kStops.begin() + complete_stops))
        << "prefix of " << length << " bytes";
  }
}

TEST(StopSendingScan, FramesThatRunToTheEndHideWhatFollows) {
  // A STREAM frame without a length, and a DATAGRAM frame without one, take
  // the rest of the packet: a STOP_SENDING's bytes after them are data.
  for (std::string_view head : {"0c"
                                "04"
                                "10",
                                "08"
                                "04",
                                "30"}) {
    std::vector<StopSendingFrame> found;
    auto payload = bytes(std::string(head) + "050401");
    EXPECT_TRUE(scan_stop_sending(payload, found)) << head;
    EXPECT_TRUE(found.empty()) << head;
  }
}

TEST(StopSendingScan, UnknownFrameTypesStopTheWalk) {
  const std::string_view cases[] = {
      "1f",  // the first type after HANDSHAKE_DONE
      "20",  // before DATAGRAM
      "32",  // after DATAGRAM
      "40af"
      "00",  // a two-byte type (ACK_FREQUENCY's range)
      "4005"
      "0401"  // STOP_SENDING's type in a longer encoding
  };
  for (std::string_view hex : cases) {
    std::vector<StopSendingFrame> found;
    auto payload = bytes(std::string("050401") + std::string(hex) + "050802");
    EXPECT_FALSE(scan_stop_sending(payload, found)) << hex;
    EXPECT_EQ(found, (std::vector<StopSendingFrame>{{4, 1}})) << hex;
  }
}

TEST(StopSendingScan, AckRangeCountBeyondThePayloadFails) {
  std::vector<StopSendingFrame> found;
  // 2^30 - 1 further ranges announced, one there.
  auto payload = bytes(
      "02"
      "01"
      "00"
      "bfffffff"
      "00"
      "0101");
  EXPECT_FALSE(scan_stop_sending(payload, found));
}

}  // namespace
}  // namespace varn::quic
