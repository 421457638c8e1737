/*
 * Opens a client WebTransport session: read_server_target turns the room server's address into
 * host, port and path; connect_to_target builds the CONNECT :path, connects over QUIC and hands
 * the connection to open_on_connection. open_on_connection guards the connection with
 * CloseUnlessAnswered while run_connect_steps spawns the control stream and uni-stream acceptor,
 * sends the CONNECT on a new bidirectional stream, reads the first response frame and classifies
 * it. Only an accepted response yields a ConnectSessionResult, and the request-stream acceptor
 * starts only then. The background tasks share the connection through its shared_ptr.
 */
#include "varn/common/src/webtransport/session_connect.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <vector>

#include "varn/base/src/log.h"
#include "varn/common/src/h3/connect_request.h"
#include "varn/common/src/h3/error_code.h"
#include "varn/common/src/h3/frame_reader.h"
#include "varn/common/src/random.h"
#include "varn/common/src/webtransport/h3_error.h"
#include "varn/common/src/webtransport/stream_tasks.h"

namespace varn::webtransport {
namespace {

// Reads the response's first frame. Each read asks for no more than the
// frame still lacks, so bytes after it stay on the stream for its tail
// reader, which warns about them.
asio::awaitable<Result<h3::Frame, H3Error>> read_response_frame(quic::Connection& connection,
                                                                quic::RecvStream& stream) {
  // The reader starts empty, so the first read() reports NeedMoreData and the loop fetches bytes
  // before any frame can be decoded.
  h3::FrameReader reader;
  while (true) {
    h3::FrameReadResult result = reader.read();
    if (auto* frame = std::get_if<h3::Frame>(&result)) co_return std::move(*frame);
    if (auto* error = std::get_if<h3::FrameError>(&result))
      co_return Fail(H3Error::frame_failed(*error));
    if (std::holds_alternative<h3::EndOfStream>(result)) {
      // An end reported where a frame should start is reported as an incomplete frame, so a
      // response stream with no frame fails like a cut-off one.
      co_return Fail(H3Error::frame_failed(h3::Incomplete{0}));
    }
    if (std::holds_alternative<h3::FrameTooLarge>(result)) {
      // The server's frame is over the limit: the connection is closed here, and the error
      // returned describes that local close.
      auto close = h3::close_for(h3::H3Fault::kFrameTooLarge);
      connection.close(h3::to_wire(close.code), close.reason);
      // Our own close, with the code and reason the server got.
      co_return Fail(H3Error::connection_failed(quic::ConnectionError::locally_closed(
          h3::to_wire(close.code), std::string(close.reason))));
    }
    size_t needed = std::get<h3::NeedMoreData>(result).needed;
    // `needed` counts the bytes the reader must hold in all, so the buffered bytes are subtracted:
    // with 10 needed and 4 held, at most 6 are read, and nothing after the frame is consumed.
    auto chunk = co_await stream.read_chunk(needed - reader.chain().remaining());
    if (!chunk) {
      if (chunk.error().kind != quic::StreamError::Kind::kConnectionLost) {
        // A reset of the response stream reads like its end.
        co_return Fail(H3Error::frame_failed(h3::Incomplete{0}));
      }
      // Only a lost connection is reported as a connection failure; any other stream error counts
      // as the response ending early.
      co_return Fail(H3Error::connection_failed(chunk.error().connection));
    }
    // An empty optional means the stream ended: finish() lets the next read() report EndOfStream
    // or an incomplete frame instead of waiting for more.
    if (*chunk) {
      reader.push(Chunk(std::move(**chunk)));
    } else {
      reader.finish();
    }
  }
}

quic::ConnectError invalid_address(std::string_view address, std::string_view reason) {
  return quic::ConnectError::invalid_server_name(
      "invalid room server address '" + std::string(address) + "': " + std::string(reason));
}

// The :path for `address_path`, or kInvalidPath naming the address's path
// and query.
Result<std::string, quic::ConnectError> connect_path(std::string_view address_path,
                                                     std::string_view client_uid) {
  auto path =
      h3::format_connect_path(address_path, h3::ApiVersion::kV2, kClientLibraryVersion, client_uid);
  // Refusal names the address's path and query, not the :path that would have been built.
  if (!path) return Fail(quic::ConnectError::invalid_path(std::string(address_path)));
  return std::move(*path);
}

// Closes the connection unless the attempt got to an answer. The tasks
// spawned on the connection keep it alive, and an attempt abandoned part-way
// (its task cancelled, as by the room client's limit on the whole attempt)
// hands it to nobody, so it would otherwise linger until the idle timeout.
class CloseUnlessAnswered {
 public:
  explicit CloseUnlessAnswered(std::shared_ptr<quic::Connection> connection)
      : connection_(std::move(connection)) {}
  // Runs when the guard goes out of scope, including when the coroutine frame holding it is
  // destroyed by cancellation, so an abandoned attempt closes the connection with H3 no-error and
  // kAbandonedReason.
  ~CloseUnlessAnswered() {
    if (connection_) connection_->close(h3::to_wire(h3::H3ErrorCode::kNoError), kAbandonedReason);
  }
  CloseUnlessAnswered(const CloseUnlessAnswered&) = delete;
  CloseUnlessAnswered& operator=(const CloseUnlessAnswered&) = delete;
  // Dropping the pointer turns the destructor into a no-op, so a returned result, success or
  // failure, leaves the connection to its tasks or to ConnectSessionResult.
  void answered() { connection_.reset(); }

  static constexpr std::string_view kAbandonedReason = "webtransport connect abandoned";

 private:
  std::shared_ptr<quic::Connection> connection_;
};

// Everything after the connection is up, with the :path already built.
asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> run_connect_steps(
    std::shared_ptr<quic::Connection> connection, std::string path) {
  auto executor = co_await asio::this_coro::executor;
  // The control stream and the uni-stream acceptor start before the CONNECT is sent, so the
  // request does not wait for the server's SETTINGS and server-opened streams are queued from the
  // start.
  asio::co_spawn(executor, run_own_control_stream(connection), asio::detached);
  auto [uni_sender, uni_receiver] = runtime::make_channel<AcceptedUniStream>();
  asio::co_spawn(
      executor,
      accept_uni_streams(connection, make_uni_stream_credit(connection), std::move(uni_sender)),
      asio::detached);

  auto stream = co_await connection->open_bi();
  if (!stream)
    co_return Fail(to_connect_error(H3Error::connection_failed(stream.error().connection)));
  std::vector<uint8_t> request;
  if (!h3::encode_webtransport_connect(path, request)) {
    co_return Fail(to_connect_error(H3Error::var_int_bounds_exceeded()));
  }
  auto written = co_await stream->send.write_all(request);
  if (!written) co_return Fail(to_connect_error(H3Error::send_failed(written.error())));

  auto response = co_await read_response_frame(*connection, stream->recv);
  // A client-opened bidirectional stream's id is a multiple of 4, so dividing gives its index:
  // stream 0 is session 0, stream 8 is session 2.
  uint64_t session_id = static_cast<uint64_t>(stream->send.id()) / 4;
  // The tail reader is spawned before the response is checked, so the CONNECT stream stays watched
  // on every outcome, including a refusal.
  asio::co_spawn(executor, read_session_stream_tail(connection, std::move(*stream)),
                 asio::detached);
  if (!response) co_return Fail(to_connect_error(response.error()));

  h3::ConnectResponse answer = h3::classify_connect_response(*response);
  if (answer.kind != h3::ConnectResponse::Kind::kAccepted) {
    H3Error error = answer.kind == h3::ConnectResponse::Kind::kUnsupportedApiVersion
                        ? H3Error::unsupported_api_version()
                        : H3Error::rejected(std::move(answer.status));
    log::info("webtransport.session_refused", {{"error", to_string(error)}});
    co_return Fail(to_connect_error(error));
  }

  // Requests the server opens are served only once the session exists, tied to this session id.
  asio::co_spawn(executor, accept_request_streams(connection, session_id), asio::detached);
  co_return ConnectSessionResult{std::move(connection), session_id, std::move(uni_receiver)};
}

asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> open_on_connection(
    std::shared_ptr<quic::Connection> connection, std::string path) {
  // The guard must be created before the first suspension, so cancellation at any await inside
  // run_connect_steps still closes the connection.
  CloseUnlessAnswered guard(connection);
  auto result = co_await run_connect_steps(std::move(connection), std::move(path));
  // Reached only if run_connect_steps returned; from here the connection is owned by the result or
  // left to its spawned tasks.
  guard.answered();
  co_return result;
}

// `shown` names the address in errors.
Result<ServerTarget, quic::ConnectError> target_of(const http::Url& address,
                                                   std::string_view shown) {
  if (address.scheme != http::Scheme::kHttps) {
    return Fail(invalid_address(shown, "scheme is not https"));
  }
  // An address without a port gets kDefaultServerPort, not 443, and one without a path gets "/",
  // so the path always starts with "/".
  return ServerTarget{
      .host = address.host,
      .port = address.port_given ? address.port : kDefaultServerPort,
      .path_and_query = address.target.empty() ? "/" : address.target,
  };
}

asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> connect_to_target(
    Result<ServerTarget, quic::ConnectError> target, tls::TlsOptions options,
    std::optional<std::chrono::milliseconds> connect_limit,
    std::shared_ptr<quic::PathReports> path_reports) {
  // Taking the target as a Result lets both open_webtransport_session overloads share one error
  // path.
  if (!target) co_return Fail(std::move(target.error()));
  // The :path is built before any lookup or handshake, so an unusable path fails without touching
  // the network.
  auto path = connect_path(target->path_and_query, client_uid());
  if (!path) co_return Fail(std::move(path.error()));
  // The host is passed twice: once to look up and once as the TLS server name.
  auto connection =
      co_await quic::resolve_and_connect(target->host, target->port, target->host, options,
                                         connect_limit, {}, std::move(path_reports));
  if (!connection) co_return Fail(std::move(connection.error()));
  co_return co_await open_on_connection(std::move(*connection), std::move(*path));
}

}  // namespace

Result<ServerTarget, quic::ConnectError> read_server_target(std::string_view address) {
  auto url = http::parse_url(address);
  if (!url) return Fail(invalid_address(address, url.error().detail));
  return target_of(*url, address);
}

Result<ServerTarget, quic::ConnectError> read_server_target(const http::Url& address) {
  // The text shown in errors is rebuilt from the parsed URL's authority and target.
  return target_of(address, "http://" + address.authority() + address.target);
}

asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> open_webtransport_session(
    std::string address, tls::TlsOptions options,
    std::optional<std::chrono::milliseconds> connect_limit,
    std::shared_ptr<quic::PathReports> path_reports) {
  co_return co_await connect_to_target(read_server_target(address), options, connect_limit,
                                       std::move(path_reports));
}

asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> open_webtransport_session(
    http::Url address, tls::TlsOptions options,
    std::optional<std::chrono::milliseconds> connect_limit,
    std::shared_ptr<quic::PathReports> path_reports) {
  co_return co_await connect_to_target(read_server_target(address), options, connect_limit,
                                       std::move(path_reports));
}

asio::awaitable<Result<ConnectSessionResult, quic::ConnectError>> start_webtransport_session(
    std::shared_ptr<quic::Connection> connection, std::string_view address_path,
    std::string_view client_uid) {
  // The :path is built from the address path and client uid before anything is opened on
  // `connection`.
  auto path = connect_path(address_path, client_uid);
  if (!path) co_return Fail(std::move(path.error()));
  co_return co_await open_on_connection(std::move(connection), std::move(*path));
}

}  // namespace varn::webtransport
