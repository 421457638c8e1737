// Finds the peer's STOP_SENDING frames in a decrypted QUIC packet payload.
//
// ngtcp2 0.12 acts on a peer's STOP_SENDING (it resets our sending side)
// without telling the application: its stream_stop_sending callback is about
// our own stop, and the stream closes with the peer's code only once its
// receiving side is over too, which on a long-lived stream may be never. The
// decrypted payload is the one place the stop and its code can be seen at
// once, so the connection reads them there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace varn::quic {

// RFC 9000, section 19.5.
struct StopSendingFrame {
  int64_t stream_id = 0;
  uint64_t app_error_code = 0;
  friend bool operator==(const StopSendingFrame&, const StopSendingFrame&) = default;
};

// Walks the frames of `payload` (the plaintext of a 1-RTT packet) and appends
// every STOP_SENDING frame to `out`, in order. Returns false when a frame is
// cut short or has a type that QUIC version 1 with datagrams (RFC 9000,
// RFC 9221) does not define; the walk stops there and the frames found before
// it stay in `out` (ngtcp2 refuses such a packet, and the caller then drops
// them).
bool scan_stop_sending(std::span<const uint8_t> payload, std::vector<StopSendingFrame>& out);

}  // namespace varn::quic
