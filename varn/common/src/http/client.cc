#include "varn/common/src/http/client.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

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
  auto bytes =
      write_request(request.method, *url, options_.user_agent, request.headers, request.body);
  if (!bytes) co_return Fail(bytes.error());

  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  asio::ip::tcp::socket socket(executor);
  if (url->host_is_ip) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(url->host), url->port);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    const ResolveResults endpoints =
        co_await async_resolve_abandonable(executor, url->host, std::to_string(url->port),
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return abandoned();
    if (ec) co_return Fail(HttpError{HttpErrorKind::kResolve, url->host + ": " + ec.message()});
    if (co_await cancelled()) co_return abandoned();
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::operation_aborted) co_return abandoned();
  if (ec) {
    co_return Fail(HttpError{HttpErrorKind::kConnect, url->authority() + ": " + ec.message()});
  }
  if (co_await cancelled()) co_return abandoned();

  std::unique_ptr<tls::TlsSession> session;
  if (url->scheme == Scheme::kHttps) {
    auto made = tls_->new_session(url->host);
    if (!made) co_return Fail(HttpError{HttpErrorKind::kTlsSetup, to_string(made.error())});
    session = std::move(*made);
  }
  Connection connection(std::move(socket), std::move(session));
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
