// Requests that arrive on bidirectional streams the peer opens: recognising a
// WebTransport extended CONNECT (RFC 9220), checking its target, and choosing
// the reply. The client already serves its session when it listens for
// requests, so it never accepts one; the checks stay complete so that the
// reply tells the peer precisely what was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/h3/connect_request.h"
#include "varn/common/src/h3/error_code.h"
#include "varn/common/src/h3/frame_reader.h"
#include "varn/common/src/h3/header_block.h"

namespace varn::webtransport {

// A semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH without leading
// zeros, an optional pre-release after "-" and optional build metadata after
// "+", each a dot-separated list of non-empty [0-9A-Za-z-] identifiers
// (numeric pre-release identifiers without leading zeros).
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// Nullopt when `text` is not a semantic version (also on a number above 2^64-1).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// What a CONNECT's :path names.
struct ConnectTarget {
  std::string path;                // the whole :path (path and query)
  SemanticVersion client_version;  // "version"; 0.0.0 when absent
  // "api-version": v1 or v2; nullopt for any other value. When absent, v2 if
  // the client version's major number is not 0, else v1.
  std::optional<h3::ApiVersion> api_version;
  std::optional<std::string> uid;  // "uid"
  friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

// Parses a CONNECT :path. Keys and values of the query are decoded as
// application/x-www-form-urlencoded; for "version", "api-version" and "uid"
// the first occurrence wins, other keys are ignored. Returns nullopt (invalid)
// when the :path has a byte outside 0x21..0x7E, does not start with "/", holds
// a "#", or carries a "version" that is not a semantic version.
std::optional<ConnectTarget> parse_connect_target(std::string_view path);

// The outcome of checking a request head.
struct ConnectCheck {
  enum class Kind : uint8_t {
    kNotWebTransport,  // method, scheme, :protocol or :path wrong or missing
    kInvalidTarget,    // the :path did not parse: reply "400"
    kUnsupportedApi,   // unknown or unsupported api version: reply "501"
    kAccepted,         // a valid WebTransport CONNECT
  };
  Kind kind = Kind::kNotWebTransport;
  // kAccepted, kUnsupportedApi:
  ConnectTarget target;
  // kAccepted: the request carried sec-webtransport-http3-draft02: 1.
  bool draft02 = false;
};

// Checks `request` against the api versions this end supports.
ConnectCheck check_webtransport_connect(const h3::HeaderBlock& request,
                                        std::span<const h3::ApiVersion> supported);

// The reply to a request: a HEADERS frame with :status and, for an accepted
// request that asked for it, sec-webtransport-http3-draft: draft02.
struct ConnectReply {
  std::string_view status;  // "200", "400", "421" or "501"
  bool draft02_header = false;
  friend bool operator==(const ConnectReply&, const ConnectReply&) = default;
};

// The reply for a checked request on an acceptor that does (`has_session`)
// or does not yet serve a session. An acceptor with a session answers every
// valid CONNECT "421": one connection carries one session.
ConnectReply reply_for(const ConnectCheck& check, bool has_session);

// Appends the reply as one HEADERS frame. Cannot fail: every value is short.
void encode_connect_reply(const ConnectReply& reply, std::vector<uint8_t>& out);

// What the acceptor does with a bidirectional stream the peer opened, given
// the result of reading its first frame.
struct FirstFrameAction {
  enum class Kind : uint8_t {
    kWaitForMore,      // NeedMoreData: read more bytes and ask again
    kCheckRequest,     // HEADERS: check it and reply
    kStopReceiving,    // stop the receive side with `code`
    kResetSending,     // reset the send side with `code`
    kCloseConnection,  // close the connection (`close`)
  };
  Kind kind = Kind::kWaitForMore;
  h3::H3ErrorCode code = h3::H3ErrorCode::kNoError;  // kStopReceiving, kResetSending
  h3::ConnectionClose close{};                       // kCloseConnection
  std::string_view log_event;                        // what to log, empty for nothing
};

// `session_id` is the session the acceptor serves, nullopt while it has none.
//  - the stream ended or failed before a whole frame, or a decode error:
//    stop with 0x10d;
//  - a WebTransport stream header for another session (or with no session
//    yet): reset with 0x10b;
//  - a WebTransport stream header for our own session: nothing here consumes
//    such streams, so they are refused like any request without a head
//    (stop with 0x10d);
//  - any other frame but HEADERS: stop with 0x10d;
//  - a frame above the size limit: close the connection (0x107).
FirstFrameAction first_request_frame_action(const h3::FrameReadResult& result,
                                            std::optional<uint64_t> session_id);

}  // namespace varn::webtransport
