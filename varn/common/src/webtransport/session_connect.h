// Opening a WebTransport session on an established QUIC connection by
// extended CONNECT (RFC 9220), and the tasks that keep the session.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "varn/common/src/quic/connection.h"
#include "varn/common/src/quic/quic_error.h"
#include "varn/common/src/result.h"
#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/webtransport/uni_acceptor.h"

namespace varn::webtransport {

// The client library version the CONNECT path (and the gateway's user
// agent) carries.
inline constexpr std::string_view kClientLibraryVersion = "2.1.0";

struct ConnectSessionResult {
  std::shared_ptr<quic::Connection> connection;
  // The CONNECT stream's id divided by 4, used as returned.
  uint64_t session_id = 0;
  // WebTransport streams the server opened, queued from the moment the
  // connection was up.
  runtime::Receiver<AcceptedUniStream> uni_streams;
};

// Opens the session on `connection` (fresh, from the connect step):
// starts our control stream and the acceptor of the server's unidirectional
// streams, sends the CONNECT on a new bidirectional stream without waiting
// for the server's SETTINGS, and reads the response's first frame:
//  - HEADERS with :status "200": the session;
//  - "501": kWebTransport "server does not support api version";
//  - any other status, HEADERS without :status or another frame ("444"):
//    kWebTransport with the status in its debug form;
//  - the stream ending inside a frame: kWebTransport "not enough data in
//    buffer"; a read or decode error: kWebTransport with its text.
// Errors before that: kInvalidPath (the :path would not be a header value;
// the text is `address_path`), kWebTransport for a stream that cannot be
// opened or written. In every case after the request was sent the CONNECT
// stream stays watched: its end closes the connection with 0x100
// "webtransport session was closed", so a refused attempt's connection does
// not linger. On success the acceptor of requests the server opens starts
// too. Failure leaves the spawned tasks to end with the connection, which
// the caller drops or closes.
asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> open_webtransport_session(
    std::shared_ptr<quic::Connection> connection, std::string_view address_path,
    std::string_view client_uid);

}  // namespace varn::webtransport
