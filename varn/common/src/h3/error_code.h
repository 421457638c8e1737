// HTTP/3 error codes (RFC 9114, section 8.1) and the one table that maps this
// layer's faults to the code and reason text a connection is closed with.
#pragma once

#include <cstdint>
#include <string_view>

namespace varn::h3 {

// Application error codes of QUIC CONNECTION_CLOSE, RESET_STREAM and
// STOP_SENDING, named as in RFC 9114.
enum class H3ErrorCode : uint64_t {
  kNoError = 0x100,
  kGeneralProtocolError = 0x101,
  kInternalError = 0x102,
  kStreamCreationError = 0x103,
  kClosedCriticalStream = 0x104,
  kFrameUnexpected = 0x105,
  kFrameError = 0x106,
  kExcessiveLoad = 0x107,
  kIdError = 0x108,
  kSettingsError = 0x109,
  kMissingSettings = 0x10a,
  kRequestRejected = 0x10b,
  kRequestCancelled = 0x10c,
  kRequestIncomplete = 0x10d,
};

constexpr uint64_t to_wire(H3ErrorCode code) noexcept {
  return static_cast<uint64_t>(code);
}
// The RFC 9114 name: "H3_NO_ERROR" ... "H3_REQUEST_INCOMPLETE"; "unknown" for
// a value outside the enumeration.
std::string_view to_string(H3ErrorCode code);

// Every condition on which this layer closes the whole connection.
enum class H3Fault : uint8_t {
  kControlStreamNotCreated,  // the own control stream could not be opened
  kSettingsNotSent,          // SETTINGS could not be encoded or written
  kMissingSettings,          // the peer's control stream did not start with SETTINGS
  kDatagramsDisabled,        // the peer's SETTINGS enable no HTTP datagrams
  kForbiddenControlFrame,    // a further known frame on the peer's control stream
  kUnknownControlFrame,      // a frame of an unknown type there
  kControlStreamClosed,      // the peer's control stream ended
  kControlStreamError,       // any other failure reading it
  kFrameTooLarge,            // a frame above the size limit on a control or request stream
  kMultipleControlStreams,   // the peer opened a second control stream
  kSessionClosed,            // the WebTransport session's CONNECT stream ended
  kReplyNotSent,             // a 200 reply to a CONNECT could not be written
};

struct ConnectionClose {
  H3ErrorCode code;
  std::string_view reason;  // the close reason sent to the peer
  friend bool operator==(const ConnectionClose&, const ConnectionClose&) = default;
};

// The code and reason text of each fault (the wire values peers see).
ConnectionClose close_for(H3Fault fault);

// Every condition on which this layer stops or resets a single stream and
// leaves the connection up.
enum class StreamFault : uint8_t {
  kPushStream,              // the peer opened a push stream: stop it
  kUnknownStreamType,       // a unidirectional stream of an unknown type: stop it
  kDataOnKeptOpenStream,    // a QPACK stream we keep idle carried data: stop it
  kNoInitialHeaders,        // a request stream ended, failed or began without HEADERS: stop it
  kForeignSession,          // a WebTransport stream for another session: reset it
  kRefusedRequest,          // after an error reply to a CONNECT: stop it
  kUnexpectedRequestFrame,  // a frame other than DATA or reserved after a CONNECT: stop it
  kHelloTooLarge,           // a WebTransport stream's hello grew past its size cap: stop it
  kHelloTimedOut,           // a stream's header or hello did not arrive in time: stop it
  kMalformedHello,          // a WebTransport stream's hello is no socket hello: stop it
};

// The code a stream is stopped or reset with.
H3ErrorCode stream_code_for(StreamFault fault);

}  // namespace varn::h3
