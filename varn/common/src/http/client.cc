#include "varn/common/src/http/client.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <system_error>
#include <vector>

#include "varn/common/src/http/connection.h"
#include "varn/common/src/http/resolve.h"

namespace varn::http {
namespace {

constexpr size_t kReadBufferBytes = 16 * 1024;

Failure<HttpError> abandoned() {
  return Fail(HttpError{HttpErrorKind::kAbandoned, ""});
}

// True once the awaiting coroutine has been cancelled. Checked after every
// wait, because an operation can complete normally in the same turn as the
// cancellation, which the next operation would then never see.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Opens a TCP connection to host:port; `host_label` and `authority_label`
// name the peer in resolve and connect errors.
asio::awaitable<Result<asio::ip::tcp::socket, HttpError>> connect_tcp(std::string host,
                                                                      bool host_is_ip,
                                                                      uint16_t port,
                                                                      std::string host_label,
                                                                      std::string authority_label) {
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  asio::ip::tcp::socket socket(executor);
  if (host_is_ip) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    const ResolveResults endpoints = co_await async_resolve_abandonable(
        executor, host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return abandoned();
    if (ec) co_return Fail(HttpError{HttpErrorKind::kResolve, host_label + ": " + ec.message()});
    if (co_await cancelled()) co_return abandoned();
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::operation_aborted) co_return abandoned();
  if (ec) {
    co_return Fail(HttpError{HttpErrorKind::kConnect, authority_label + ": " + ec.message()});
  }
  if (co_await cancelled()) co_return abandoned();
  co_return std::move(socket);
}

// Opens the connection of a request: to the proxy when there is one, else
// to the origin. (Not a coroutine: connect_tcp takes copies.)
asio::awaitable<Result<asio::ip::tcp::socket, HttpError>> connect_first_hop(
    const Url& url, const std::optional<Proxy>& proxy) {
  if (proxy) {
    return connect_tcp(proxy->host, proxy->host_is_ip, proxy->port, "proxy " + proxy->host,
                       "proxy " + proxy->authority());
  }
  return connect_tcp(url.host, url.host_is_ip, url.port, url.host, url.authority());
}

Failure<HttpError> tunnel_failure(std::string detail) {
  return Fail(HttpError{HttpErrorKind::kProxy, std::move(detail)});
}

// Asks the proxy at the other end of `socket` for a tunnel to `origin`.
// Returns what the proxy sent after its reply: the first bytes from the
// origin.
asio::awaitable<Result<std::vector<uint8_t>, HttpError>> open_tunnel(asio::ip::tcp::socket& socket,
                                                                     const Url& origin,
                                                                     ResponseLimits limits) {
  const std::string connect = write_connect_request(origin);
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(connect),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(socket_error(ec));

  // The reply is read as one to HEAD, head only: after a 2xx reply the
  // tunnel follows at once, after any other the connection is dropped.
  ResponseParser parser(limits, /*head_request=*/true);
  std::array<uint8_t, kReadBufferBytes> buffer;
  while (true) {
    if (co_await cancelled()) co_return abandoned();
    const size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      co_return tunnel_failure("connection closed before the reply to CONNECT");
    }
    if (ec) co_return Fail(socket_error(ec));
    auto used = parser.feed(std::span<const uint8_t>(buffer.data(), n));
    if (!used) co_return tunnel_failure("invalid reply to CONNECT: " + to_string(used.error()));
    if (!parser.complete()) continue;
    // Only the status is shown: the reason phrase is the proxy's free text.
    const int status = parser.head().status;
    if (status / 100 != 2) {
      co_return tunnel_failure("CONNECT " + connect_authority(origin) + " answered with status " +
                               std::to_string(status));
    }
    co_return std::vector<uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(*used),
                                   buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace

Result<std::shared_ptr<const HttpClient>, HttpError> HttpClient::build(HttpClientOptions options) {
  auto tls =
      tls::TlsClientConfig::build({"http/1.1"}, options.tls, tls::TlsVersions::kTls12AndTls13);
  if (!tls) return Fail(HttpError{HttpErrorKind::kTlsSetup, to_string(tls.error())});
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  client->tls_ = std::move(*tls);
  return std::shared_ptr<const HttpClient>(std::move(client));
}

asio::awaitable<Result<Response, HttpError>> HttpClient::send(Request request) const {
  // A cancelled coroutine throws operation_aborted from its next co_await of
  // another coroutine; that is an abandoned request, not a failure to report.
  try {
    co_return co_await exchange(std::move(request));
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return abandoned();
}

asio::awaitable<Result<Response, HttpError>> HttpClient::exchange(Request request) const {
  auto url = parse_url(request.url);
  if (!url) co_return Fail(url.error());
  const std::optional<Proxy>& proxy = options_.proxy;
  const bool tunnel = proxy && url->scheme == Scheme::kHttps;
  auto bytes =
      write_request(request.method, *url, options_.user_agent, request.headers, request.body,
                    proxy && !tunnel ? TargetForm::kAbsolute : TargetForm::kOrigin);
  if (!bytes) co_return Fail(bytes.error());

  auto socket = co_await connect_first_hop(*url, proxy);
  if (!socket) co_return Fail(socket.error());
  std::vector<uint8_t> received;
  if (tunnel) {
    auto opened = co_await open_tunnel(*socket, *url, options_.limits);
    if (!opened) co_return Fail(opened.error());
    received = std::move(*opened);
    if (co_await cancelled()) co_return abandoned();
  }

  std::unique_ptr<tls::TlsSession> session;
  if (url->scheme == Scheme::kHttps) {
    // Through a tunnel too, TLS is with the origin: its name is the one
    // offered and checked, never the proxy's.
    auto made = tls_->new_session(url->host);
    if (!made) co_return Fail(HttpError{HttpErrorKind::kTlsSetup, to_string(made.error())});
    session = std::move(*made);
  }
  Connection connection(std::move(*socket), std::move(session), std::move(received));
  if (auto shaken = co_await connection.handshake(); !shaken) co_return Fail(shaken.error());
  if (co_await cancelled()) co_return abandoned();
  if (auto sent = co_await connection.write_all(*bytes); !sent) co_return Fail(sent.error());

  ResponseParser parser(options_.limits, request.method == "HEAD");
  std::array<uint8_t, kReadBufferBytes> buffer;
  while (!parser.complete()) {
    if (co_await cancelled()) co_return abandoned();
    auto n = co_await connection.read_some(buffer);
    if (!n) co_return Fail(n.error());
    if (*n == 0) {
      if (auto done = parser.finish(); !done) co_return Fail(done.error());
      break;
    }
    if (auto used = parser.feed(std::span<const uint8_t>(buffer.data(), *n)); !used) {
      co_return Fail(used.error());
    }
  }
  co_return Response{parser.head(), parser.take_body(), connection.alpn()};
}

}  // namespace varn::http
