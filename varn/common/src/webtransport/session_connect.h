// The connect task of a room connect attempt: from the room server's
// address to a WebTransport session opened by extended CONNECT (RFC 9220)
// on a fresh QUIC connection, and the tasks that keep the session.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varn/base/src/result.h"
#include "varn/common/src/http/url.h"
#include "varn/common/src/quic/connection.h"
#include "varn/common/src/quic/path_reports.h"
#include "varn/common/src/quic/quic_error.h"
#include "varn/common/src/quic/resolve.h"
#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/tls/tls_client.h"
#include "varn/common/src/webtransport/uni_acceptor.h"

namespace varn::webtransport {

// The client library version the CONNECT path (and the gateway's user
// agent) carries.
inline constexpr std::string_view kClientLibraryVersion = "2.1.0";

// The room server's port when its address names none.
inline constexpr uint16_t kDefaultServerPort = 4433;

// Where a connect attempt goes, read from the room server's address.
struct ServerTarget {
  // Looked up, and sent as the TLS server name (IP literals get no SNI).
  std::string host;
  uint16_t port = kDefaultServerPort;
  // The address's path and query, "/" when it has neither. The CONNECT
  // :path keeps only the path.
  std::string path_and_query = "/";
  friend bool operator==(const ServerTarget&, const ServerTarget&) = default;
};

// Reads the room server's address: "https://" followed by a token's adr
// claim, as http::parse_url reads it, or that URL already parsed. The port
// is the address's own, else kDefaultServerPort (not https's 443).
// Errors: kInvalidServerName "invalid room server address '<address>':
// <reason>" for text that is no absolute URL, or a scheme other than https.
// That code is the one an unusable server name gets, and the address names
// no server this task could connect to.
Result<ServerTarget, quic::ConnectError> read_server_target(std::string_view address);
Result<ServerTarget, quic::ConnectError> read_server_target(const http::Url& address);

// Dropping it closes the connection (code 0), as dropping a connection's
// last handle does: the connection's own tasks hold it too, so a result let
// go before its Session is built (a refused room hello) would otherwise
// keep the connection up until the idle timeout. Session::start takes it.
struct ConnectSessionResult {
  ConnectSessionResult(std::shared_ptr<quic::Connection> connection, uint64_t session_id,
                       runtime::Receiver<AcceptedUniStream> uni_streams)
      : connection(std::move(connection)),
        session_id(session_id),
        uni_streams(std::move(uni_streams)) {}
  ConnectSessionResult(ConnectSessionResult&&) noexcept = default;
  ConnectSessionResult& operator=(ConnectSessionResult&& other) noexcept {
    if (this != &other) {
      close();
      connection = std::move(other.connection);
      session_id = other.session_id;
      uni_streams = std::move(other.uni_streams);
    }
    return *this;
  }
  ~ConnectSessionResult() { close(); }

  std::shared_ptr<quic::Connection> connection;
  // The CONNECT stream's id divided by 4, used as returned.
  uint64_t session_id = 0;
  // WebTransport streams the server opened, queued from the moment the
  // connection was up.
  runtime::Receiver<AcceptedUniStream> uni_streams;

 private:
  void close() {
    if (connection) connection->close(0, "");
  }
};

// The whole connect task: reads the address (read_server_target), builds
// the CONNECT :path with api version v2 and the process's client_uid(),
// looks up the host and connects within `connect_limit` (TLS checks relaxed
// only as `options` say), then start_webtransport_session. The limit
// covers only the lookup and the QUIC handshake; without one the caller
// bounds the whole task, and reads in `path_reports` (when given) what the
// kernel said of the path when it gives up.
// Errors, in the order of the steps:
//  - kInvalidServerName: the address does not read (above);
//  - kInvalidPath "'<path and query>' can not be encoded as path";
//  - those of quic::resolve_and_connect: kInvalidServerName for a failed
//    lookup, kTlsHandshake "failed to secure connection because <reason>",
//    kQuicConnection (and "timed out" when `connect_limit` passed first),
//    kQuicCipherSuite, kQuicConnect, kIo;
//  - those of start_webtransport_session.
asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> open_webtransport_session(
    std::string address, tls::TlsOptions options,
    std::optional<std::chrono::milliseconds> connect_limit = quic::kConnectTimeLimit,
    std::shared_ptr<quic::PathReports> path_reports = nullptr);
asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> open_webtransport_session(
    http::Url address, tls::TlsOptions options,
    std::optional<std::chrono::milliseconds> connect_limit = quic::kConnectTimeLimit,
    std::shared_ptr<quic::PathReports> path_reports = nullptr);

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
// too. A failure returned leaves the spawned tasks to end with the
// connection; an attempt abandoned before it returns (its task cancelled)
// closes the connection with 0x100 "webtransport connect abandoned".
asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> start_webtransport_session(
    std::shared_ptr<quic::Connection> connection, std::string_view address_path,
    std::string_view client_uid);

}  // namespace varn::webtransport
