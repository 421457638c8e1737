// A small HTTP/1.1 client for one request per connection, over TCP or TLS.
//
//   auto client = HttpClient::build({.user_agent = "agent/1.0"});
//   auto response = co_await (*client)->send(request);
//
// One built client serves any number of requests, from any thread or task:
// it holds only immutable settings and the TLS configuration (the same
// builder and verifiers as QUIC, offering only ALPN "http/1.1"). Each request runs on
// the calling coroutine's executor, opens its own connection (resolve,
// connect, TLS handshake, write, read until the response is complete) and
// closes it. There are no redirects and no time limit: a caller that wants
// one cancels the request.
//
// With a proxy in the options, every connection goes to the proxy instead:
// an https:// request first opens a tunnel with CONNECT and then runs TLS
// with the origin through it (the origin's name for SNI and verification),
// an http:// request is sent with its absolute URL. Proxy settings in the
// environment are never read.
//
// Abandoning: every wait of a request is a cancellable Asio operation, so a
// terminal cancellation of the awaiting coroutine ends the request at once
// with kAbandoned and closes its connection; host-name lookups are
// abandoned without waiting for the resolver.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "varn/base/src/result.h"
#include "varn/common/src/http/error.h"
#include "varn/common/src/http/proxy.h"
#include "varn/common/src/http/request_writer.h"
#include "varn/common/src/http/response_parser.h"
#include "varn/common/src/tls/tls_client.h"

namespace varn::http {

struct HttpClientOptions {
  // Sent as User-Agent with every request; none when empty.
  std::string user_agent;
  tls::TlsOptions tls;
  ResponseLimits limits;
  std::optional<Proxy> proxy;
};

struct Response {
  ResponseHead head;
  std::string body;
  // The ALPN protocol chosen by the server, "" for plain HTTP or when the
  // server chose none.
  std::string alpn;
};

class HttpClient {
 public:
  // Builds the TLS configuration once for all requests (reading the
  // operating system's trust store unless certificates are not checked).
  // Errors: kTlsSetup.
  static Result<std::shared_ptr<const HttpClient>, HttpError> build(HttpClientOptions options);

  // Sends one request and reads its whole response, whatever its status.
  // Errors: kInvalidUrl, kInvalidRequest, kResolve, kConnect (for the proxy
  // too), kProxy (the proxy refused the tunnel, closed the connection before
  // its reply or sent an invalid one), kTlsSetup, kTlsHandshake, kIo,
  // kInvalidResponse, kTooLarge, kIncomplete, and kAbandoned when the
  // awaiting coroutine was cancelled.
  asio::awaitable<Result<Response, HttpError>> send(Request request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  asio::awaitable<Result<Response, HttpError>> exchange(Request request) const;

  HttpClientOptions options_;
  std::shared_ptr<const tls::TlsClientConfig> tls_;
};

}  // namespace varn::http
