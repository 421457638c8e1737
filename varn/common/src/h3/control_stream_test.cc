/*
 * Tests the peer control stream reader and the encoding of our own control stream. The table test
 * feeds each case's bytes to a fresh PeerControlStream in chunks of 1, 3 and 64 bytes, optionally
 * signals the end, and expects exactly one ConnectionClose or none. Afterwards a closed reader
 * must be in kDone, and an open one in kReading with the peer's settings stored. The last test
 * checks that a partial frame only waits, and that all input after a close is ignored.
 */
#include "varn/common/src/h3/control_stream.h"

#include <gtest/gtest.h>

#include "varn/common/src/h3/testing/chunks.h"

namespace varn::h3 {

// GoogleTest calls this to print a ConnectionClose in failure messages, showing the wire code in
// hex and the reason text.
void PrintTo(const ConnectionClose& close, std::ostream* os) {
  *os << "close(0x" << std::hex << to_wire(close.code) << std::dec << ", \"" << close.reason
      << "\")";
}

namespace {

using testing::Bytes;
using testing::concat;

// The whole of our control stream: stream type, then SETTINGS.
const Bytes kClientControlStream = {
    0x00,                                                  // control stream
    0x04, 0x17,                                            // SETTINGS, 23 bytes
    0x08, 0x01,                                            // enable_connect_protocol
    0x33, 0x01,                                            // h3_datagram
    0x80, 0xff, 0xd2, 0x77, 0x01,                          // h3_datagram_draft4
    0xab, 0x60, 0x37, 0x42, 0x01,                          // enable_webtransport_draft4
    0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x01,  // webtransport_max_sessions
};

// The encoder's output must match the table byte for byte; 26 is 1 stream-type byte, 2 header
// bytes and the 23-byte payload.
TEST(ControlStreamTest, ClientControlStreamIs26Bytes) {
  Bytes out;
  ASSERT_TRUE(encode_client_control_stream(client_settings(), out));
  EXPECT_EQ(out, kClientControlStream);
  EXPECT_EQ(out.size(), 26u);
}

const Bytes kSettingsDatagram = {0x04, 0x02, 0x33, 0x01};
const Bytes kSettingsDraftOnly = {0x04, 0x07, 0x33, 0x00, 0x80, 0xff, 0xd2, 0x77, 0x01};
const Bytes kSettingsNoDatagrams = {0x04, 0x04, 0x08, 0x01, 0x33, 0x02};
const Bytes kReserved = {0x21, 0x03, 1, 2, 3};

// These must equal close_for's code and text; operator== compares the reason's characters, not its
// pointer.
constexpr ConnectionClose kMissingSettings{H3ErrorCode::kSettingsError,
                                           "first frame must be a valid settings frame"};
constexpr ConnectionClose kForbidden{H3ErrorCode::kFrameUnexpected,
                                     "received forbidden frame in control stream"};

// A close of nullopt means the stream must still be open after all of `stream` has been fed.
struct Case {
  const char* name;
  Bytes stream;
  bool ends;  // the peer finishes the stream after `stream`
  std::optional<ConnectionClose> close;
};

std::vector<Case> cases() {
  return {
      {"datagram flag", kSettingsDatagram, false, std::nullopt},
      {"draft-04 datagram flag only", kSettingsDraftOnly, false, std::nullopt},
      {"unknown and reserved settings ignored",
       {0x04, 0x08, 0x21, 0x07, 0x33, 0x01, 0x40, 0x5f, 0x40, 0x00},
       false,
       std::nullopt},
      {"reserved frames after SETTINGS skipped", concat({kSettingsDatagram, kReserved, kReserved}),
       false, std::nullopt},
      {"neither datagram flag", kSettingsNoDatagrams, false,
       ConnectionClose{H3ErrorCode::kMissingSettings, "datagrams must be enabled"}},
      {"reserved frame first", concat({kReserved, kSettingsDatagram}), false, kMissingSettings},
      {"DATA first", {0x00, 0x00}, false, kMissingSettings},
      {"unknown frame first", {0x07, 0x01, 0x00}, false, kMissingSettings},
      {"undecodable SETTINGS first", {0x04, 0x01, 0x33}, false, kMissingSettings},
      {"end before any frame", {}, true, kMissingSettings},
      {"end inside SETTINGS", {0x04, 0x02, 0x33}, true, kMissingSettings},
      {"second SETTINGS", concat({kSettingsDatagram, kSettingsDatagram}), false, kForbidden},
      {"DATA after SETTINGS", concat({kSettingsDatagram, {0x00, 0x01, 0x00}}), false, kForbidden},
      {"HEADERS after SETTINGS", concat({kSettingsDatagram, {0x01, 0x03, 0x00, 0x00, 0xd9}}), false,
       kForbidden},
      {"WebTransport frame after SETTINGS", concat({kSettingsDatagram, {0x40, 0x41, 0x00}}), false,
       kForbidden},
      {"GOAWAY after SETTINGS", concat({kSettingsDatagram, kReserved, {0x07, 0x01, 0x00}}), false,
       ConnectionClose{H3ErrorCode::kFrameUnexpected, "received unknown frame in control stream"}},
      {"end after SETTINGS", concat({kSettingsDatagram, kReserved}), true,
       ConnectionClose{H3ErrorCode::kClosedCriticalStream, "control stream closed"}},
      {"end inside a later frame", concat({kSettingsDatagram, {0x21, 0x05, 1}}), true,
       ConnectionClose{H3ErrorCode::kFrameError, "unexpected error"}},
      {"undecodable second SETTINGS", concat({kSettingsDatagram, {0x04, 0x01, 0x33}}), false,
       ConnectionClose{H3ErrorCode::kFrameError, "unexpected error"}},
      {"repeated id in a second SETTINGS",
       concat({kSettingsDatagram, {0x04, 0x04, 0x33, 0x01, 0x33, 0x01}}), false,
       ConnectionClose{H3ErrorCode::kFrameError, "unexpected error"}},
      {"oversized reserved frame", concat({kSettingsDatagram, {0x21, 0x80, 0x20, 0x00, 0x00}}),
       false, ConnectionClose{H3ErrorCode::kExcessiveLoad, "frame too large"}},
      {"oversized first frame",
       {0x04, 0x80, 0x10, 0x00, 0x01},
       false,
       ConnectionClose{H3ErrorCode::kExcessiveLoad, "frame too large"}},
  };
}

// Feeds `c` in chunks of `chunk_size`; returns the first close and checks
// that nothing follows it.
std::optional<ConnectionClose> run(PeerControlStream& peer, const Case& c, size_t chunk_size) {
  std::optional<ConnectionClose> close;
  // Records only the first close; a second one marks the test failed but still replaces the first.
  auto note = [&](std::optional<ConnectionClose> result) {
    if (!result) return;
    EXPECT_FALSE(close) << "a second close";
    close = result;
  };
  for (size_t at = 0; at < c.stream.size(); at += chunk_size) {
    // The last chunk is shorter: 10 bytes in chunks of 3 arrive as 3, 3, 3 and 1.
    size_t n = std::min(chunk_size, c.stream.size() - at);
    note(peer.on_data(std::span(c.stream).subspan(at, n)));
  }
  // on_end is called only for cases where the peer finishes the stream, after all data.
  if (c.ends) note(peer.on_end());
  return close;
}

TEST(ControlStreamTest, PeerControlStreamTable) {
  for (const auto& c : cases()) {
    // Chunks of 1 split every varint and frame header; 64 is larger than every stream here, so
    // each arrives in a single call.
    for (size_t chunk_size : {size_t{1}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + " / chunks of " + std::to_string(chunk_size));
      // A new reader per chunk size, so no run sees state left by another.
      PeerControlStream peer;
      EXPECT_EQ(run(peer, c, chunk_size), c.close);
      // Any close must leave the reader in kDone.
      if (c.close) {
        EXPECT_EQ(peer.state(), PeerControlStream::State::kDone);
      } else {
        // With no close, the SETTINGS frame was accepted and the reader waits for further frames.
        EXPECT_EQ(peer.state(), PeerControlStream::State::kReading);
        EXPECT_TRUE(peer.peer_settings());
      }
    }
  }
}

TEST(ControlStreamTest, WaitsWhileSilentAndIgnoresInputAfterClosing) {
  PeerControlStream peer;
  // A lone first byte is not a frame yet: no close, and still awaiting SETTINGS.
  EXPECT_EQ(peer.on_data(Bytes{0x04}), std::nullopt);
  EXPECT_EQ(peer.state(), PeerControlStream::State::kAwaitingSettings);
  // The rest completes SETTINGS, and its last two bytes begin a further frame; that partial frame
  // must not cause a close.
  EXPECT_EQ(
      peer.on_data(Bytes{0x0b, 0x08, 0x01, 0x33, 0x00, 0x80, 0xff, 0xd2, 0x77, 0x01, 0x21, 0x03}),
      std::nullopt);
  ASSERT_TRUE(peer.peer_settings());
  EXPECT_EQ(peer.peer_settings()->enable_connect_protocol, 1u);
  // h3_datagram is 0, yet no close came back, matching the draft-04-only case in the table.
  EXPECT_EQ(peer.peer_settings()->h3_datagram, 0u);
  EXPECT_EQ(peer.peer_settings()->qpack_max_table_capacity, 0u);

  // A DATA frame after SETTINGS closes with kForbidden.
  EXPECT_EQ(peer.on_data(Bytes{0x00, 0x00}), kForbidden);
  // After the close, even a valid frame and the stream's end return nothing, and the state stays
  // kDone.
  EXPECT_EQ(peer.on_data(kSettingsDatagram), std::nullopt);
  EXPECT_EQ(peer.on_end(), std::nullopt);
  EXPECT_EQ(peer.state(), PeerControlStream::State::kDone);
}

}  // namespace
}  // namespace varn::h3
