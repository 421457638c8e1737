// The two HTTP/3 control streams of a connection (RFC 9114, section 6.2.1).
//
// Our own control stream carries the stream type and one SETTINGS frame and
// is then held open, never finished and never written again. The peer's
// control stream must start with a SETTINGS frame that enables HTTP datagrams;
// after that only reserved frames may arrive. Every violation closes the whole
// connection; PeerControlStream decides which close, the driver performs it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/h3/error_code.h"
#include "varn/common/src/h3/frame_reader.h"
#include "varn/common/src/h3/settings.h"
#include "varn/common/src/h3/varint.h"

namespace varn::h3 {

// Unidirectional stream types (RFC 9114, section 6.2; RFC 9204, section 4.2;
// WebTransport over HTTP/3).
inline constexpr uint64_t kStreamTypeControl = 0x00;
inline constexpr uint64_t kStreamTypePush = 0x01;
inline constexpr uint64_t kStreamTypeQpackEncoder = 0x02;
inline constexpr uint64_t kStreamTypeQpackDecoder = 0x03;
inline constexpr uint64_t kStreamTypeWebTransport = 0x54;

// Appends the whole content of our control stream: the stream type 0x00 and a
// SETTINGS frame with `settings` (26 bytes for client_settings()). Errors:
// kVarintTooLarge (drop `out`); the driver then closes the connection with
// close_for(H3Fault::kSettingsNotSent), as it does when the write fails. When
// the stream cannot be opened it closes with kControlStreamNotCreated.
Result<void, EncodeError> encode_client_control_stream(const Settings& settings,
                                                       std::vector<uint8_t>& out);

// Reads the peer's control stream, positioned after its stream-type byte.
//
// Feed it every chunk of the stream and its end. When a call returns a
// ConnectionClose, the driver closes the connection with it; the reader is
// then done and ignores further input. While the stream stays open and
// silent, nothing happens.
class PeerControlStream {
 public:
  enum class State : uint8_t {
    kAwaitingSettings,  // nothing accepted yet
    kReading,           // SETTINGS accepted, skipping reserved frames
    kDone,              // a close was returned
  };

  // Bytes of the stream, in order.
  std::optional<ConnectionClose> on_data(Chunk chunk);
  std::optional<ConnectionClose> on_data(std::span<const uint8_t> bytes) {
    return on_data(Chunk::copy_of(bytes));
  }
  // The stream ended: finished, or reset by the peer. A reset reads like the
  // end: with nothing buffered after SETTINGS it is "control stream closed",
  // inside a frame an unexpected error, before SETTINGS missing SETTINGS.
  // The driver ends quietly instead when the whole connection is gone.
  std::optional<ConnectionClose> on_end();

  State state() const noexcept { return state_; }
  // The peer's SETTINGS once accepted. Only the datagram flags are checked.
  const std::optional<Settings>& peer_settings() const noexcept { return settings_; }

 private:
  std::optional<ConnectionClose> drain();
  std::optional<ConnectionClose> close(H3Fault fault);

  FrameReader reader_;
  State state_ = State::kAwaitingSettings;
  std::optional<Settings> settings_;
};

}  // namespace varn::h3
