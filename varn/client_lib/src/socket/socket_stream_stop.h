// Why the room client stops a peer's socket stream, and the HTTP/3 code the
// stop carries. These are the room's own rules (a server built on the same
// transport has no socket shares), so they live here, not among the
// transport's stream faults.
#pragma once

#include <cstdint>

namespace varn::client {

enum class SocketStreamStop : uint8_t {
  kLetGo,       // its socket was closed or let go by the program
  kOverShare,   // its peer has its share of socket streams
  kStalled,     // its first message stalled while the streams were crowded
  kIdleBeside,  // idle beside a newer stream of its socket while slots ran short
};

// The application error code of the STOP_SENDING: H3_REQUEST_CANCELLED for
// a socket let go, H3_EXCESSIVE_LOAD past a share, for a stalled stream or
// an idle one beside a newer (the stream took a slot others need).
uint64_t stop_code(SocketStreamStop why);

}  // namespace varn::client
