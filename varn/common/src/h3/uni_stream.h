// The head of a unidirectional stream: its type (RFC 9114, section 6.2) and,
// for WebTransport streams, the session id that follows it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/h3/control_stream.h"
#include "varn/common/src/h3/error_code.h"
#include "varn/common/src/h3/varint.h"

namespace varn::h3 {

struct UniStreamHeader {
  uint64_t type;
  std::optional<uint64_t> session_id;  // WebTransport streams only
  friend bool operator==(const UniStreamHeader&, const UniStreamHeader&) = default;
};

// Decodes the stream type and, for type 0x54, the session id, from the first
// bytes of a stream. `consumed` is where the stream's own data begins.
// Errors: Incomplete with the least number of bytes needed.
Result<Decoded<UniStreamHeader>, Incomplete> decode_uni_stream_header(
    std::span<const uint8_t> bytes);

// Appends the head of an outgoing WebTransport stream: the type written as
// the two bytes 40 54, then the session id. Errors:
// kVarintTooLarge (nothing is appended).
Result<void, EncodeError> encode_webtransport_uni_stream_header(uint64_t session_id,
                                                                std::vector<uint8_t>& out);

// What to do with an incoming unidirectional stream of a given type.
enum class UniStreamAction : uint8_t {
  kReadControl,      // the peer's control stream: feed a PeerControlStream
  kCloseConnection,  // a second control stream: close with kMultipleControlStreams
  kHoldOpen,         // QPACK encoder/decoder stream: keep open, send nothing
  kWebTransport,     // hand to the WebTransport session
  kStopSending,      // push or unknown type: stop it with kStreamCreationError
};
// `control_seen`: a control stream was already accepted on this connection.
UniStreamAction uni_stream_action(uint64_t type, bool control_seen);

}  // namespace varn::h3
