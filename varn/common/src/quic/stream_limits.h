// Stream limits the transport and the stream acceptor above it share.
#pragma once

#include <cstdint>

namespace varn::quic {

// The most unidirectional streams the peer may have open at once, whatever
// set_max_incoming_uni_streams asks for: every one may hold a whole
// unidirectional window unread, and the connection window is sized for all
// of them (see TransportConfig).
inline constexpr uint64_t kMaxIncomingUniStreams = 128;

}  // namespace varn::quic
