/*
 * Tests the HTTP client end to end against local test server processes and a test proxy. Each test
 * builds a client with make_client, turns requests into results with run_one or run_all, and
 * checks the status, body, error kind, or what the server and proxy reported seeing. run_all
 * spawns every request on one io_context and binds each to its own cancellation signal, so the
 * abandonment tests can fire a terminal cancellation after a delay and time how long the request
 * takes to end. The fixture starts one plain and one TLS server for the whole suite; the proxy,
 * verification, TLS and key-log tests start their own.
 */
#include "varn/common/src/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/http/testing/test_server.h"
#include "varn/common/src/testing/trusted_ca.h"

namespace varn::http {
namespace {

using std::chrono::milliseconds;
using testing::ProxyServer;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// The inspect bodies below expect this exact text on their User-Agent line, so changing one means
// changing the other.
constexpr char kUserAgent[] = "varn-client-lib/2.1.0";

// Returns null when the server did not start, after recording a non-fatal failure with the
// server's error text; callers then assert on the pointer.
std::unique_ptr<TestServer> start_server(const TestServer::Options& options) {
  std::string error;
  auto server = TestServer::start(options, error);
  EXPECT_TRUE(server) << error;
  return server;
}

// The options are built by position, so this call depends on the field order of HttpClientOptions:
// user_agent, tls, limits, proxy.
std::shared_ptr<const HttpClient> make_client(tls::TlsOptions tls, ResponseLimits limits = {},
                                              std::optional<Proxy> proxy = std::nullopt) {
  auto client = HttpClient::build({kUserAgent, tls, limits, std::move(proxy)});
  EXPECT_TRUE(client) << to_string(client.error());
  // A failed build has already been reported by the EXPECT, so callers only need to check for
  // null.
  return client ? *client : nullptr;
}

// A GET with no caller headers and an empty body, for the tests that only read responses.
Request get(std::string url) {
  return Request{"GET", std::move(url), {}, ""};
}

// One request's outcome in run_all; result stays empty when the request had not completed by the
// time the io_context stopped.
struct RequestRun {
  std::optional<Result<Response, HttpError>> result;
  // From the cancellation to the request's completion.
  milliseconds after_cancel{0};
};

// Runs the requests on one io_context (concurrently), cancelling each after
// `cancel_after` when given. Gives up after 20 s.
std::vector<RequestRun> run_all(const HttpClient& client, std::vector<Request> requests,
                                std::optional<milliseconds> cancel_after = std::nullopt) {
  // A fresh io_context per call, so requests from earlier calls can never run into this one.
  asio::io_context io;
  std::vector<RequestRun> runs(requests.size());
  // One signal per request, so each request's coroutine gets its own cancellation slot.
  std::vector<asio::cancellation_signal> signals(requests.size());
  // Without a cancellation these stay default-constructed, and after_cancel is then measured from
  // the clock's epoch and means nothing.
  std::vector<Clock::time_point> cancelled_at(requests.size());
  asio::steady_timer timer(io);
  for (size_t i = 0; i < requests.size(); ++i) {
    // The completion handler is bound to the signal's slot, so co_spawn hands the slot to the
    // request's coroutine and a terminal emit reaches its cancellation_state.
    asio::co_spawn(
        io, client.send(std::move(requests[i])),
        asio::bind_cancellation_slot(
            signals[i].slot(), [&, i](std::exception_ptr e, Result<Response, HttpError> result) {
              // send turns operation_aborted into a kAbandoned result, so any exception reaching
              // here is some other failure.
              EXPECT_FALSE(e) << "the request threw";
              runs[i].result = std::move(result);
              runs[i].after_cancel =
                  std::chrono::duration_cast<milliseconds>(Clock::now() - cancelled_at[i]);
            }));
  }
  if (cancel_after) {
    timer.expires_after(*cancel_after);
    // The timer fires once and cancels every request at the same instant, recording that instant
    // for each request's after_cancel.
    timer.async_wait([&](std::error_code) {
      for (size_t i = 0; i < signals.size(); ++i) {
        cancelled_at[i] = Clock::now();
        signals[i].emit(asio::cancellation_type::terminal);
      }
    });
  }
  // run_for returns as soon as no work is left, so 20 seconds is only a ceiling; a request that
  // never ends holds the test up that long.
  io.run_for(std::chrono::seconds(20));
  for (const RequestRun& run : runs)
    EXPECT_TRUE(run.result.has_value()) << "request did not finish";
  return runs;
}

Result<Response, HttpError> run_one(const HttpClient& client, Request request) {
  auto runs = run_all(client, {std::move(request)});
  // A request that never finished becomes a kIo failure, so callers that only check the error
  // still fail (run_all has already recorded why).
  if (!runs[0].result) return Fail(HttpError{HttpErrorKind::kIo, "did not finish"});
  return std::move(*runs[0].result);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // The servers are started once per suite and released into static raw pointers, so they outlive
  // every test and are deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    plain_ = start_server({}).release();
    TestServer::Options tls;
    tls.tls = true;
    tls_ = start_server(tls).release();
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
  }
  // A failed start in SetUpTestSuite does not stop the tests, so each test stops here instead of
  // dereferencing a null server.
  void SetUp() override { ASSERT_TRUE(plain_ && tls_) << "test servers did not start"; }

  static std::string plain_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(plain_->port()) + path;
  }
  static std::string tls_url(const std::string& path, const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(tls_->port()) + path;
  }
  // The test servers' certificate authority is not in the system's trust
  // store: the exchange tests do not check certificates.
  static tls::TlsOptions unchecked() { return {.allow_invalid_certificates = true}; }

  static TestServer* plain_;
  static TestServer* tls_;
};

TestServer* HttpClientTest::plain_ = nullptr;
TestServer* HttpClientTest::tls_ = nullptr;

// Checks that the client writes Host, User-Agent and Accept, then the caller's headers in their
// given order, then Content-Length and Connection: close.
TEST_F(HttpClientTest, SendsExactlyTheRequestItIsGiven) {
  auto client = make_client(unchecked());
  ASSERT_TRUE(client);
  const std::vector<Header> headers = {{"Content-Type", "application/json"},
                                       {"Authorization", "Bearer abc"}};
  struct Case {
    std::string url;
    std::string tls_lines;  // what the server saw of the client hello
    std::string host;
  };
  const std::string port = std::to_string(tls_->port());
  // One plain case and two TLS ones, by name and by IP; the Host header always carries the port,
  // even when it is the scheme's default.
  const Case cases[] = {
      {plain_url("/http/inspect"), "", "127.0.0.1:" + std::to_string(plain_->port())},
      {tls_url("/http/inspect"), "alpn=http/1.1\nsni=localhost\n", "localhost:" + port},
      // IP literals are not sent as server names.
      {tls_url("/http/inspect", "127.0.0.1"), "alpn=http/1.1\nsni=-\n", "127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The body {"x":1} is seven bytes, which is where Content-Length: 7 and body=7 come from.
    auto response = run_one(*client, Request{"POST", c.url, headers, "{\"x\":1}"});
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "method=POST\ntarget=/http/inspect\n" + c.tls_lines +
                                  "header=Host: " + c.host +
                                  "\n"
                                  "header=User-Agent: varn-client-lib/2.1.0\n"
                                  "header=Accept: */*\n"
                                  "header=Content-Type: application/json\n"
                                  "header=Authorization: Bearer abc\n"
                                  "header=Content-Length: 7\n"
                                  "header=Connection: close\n"
                                  "body=7\n");
    // Over plain HTTP no ALPN is negotiated, so alpn stays empty; over TLS the server chose
    // http/1.1.
    EXPECT_EQ(response->alpn, c.tls_lines.empty() ? "" : "http/1.1");
  }
}

// Each round runs six requests at once on one io_context, with even i going over TLS and odd i
// over plain TCP, so one client serves overlapping requests; the three rounds reuse the client
// across separate io_contexts.
TEST_F(HttpClientTest, OneClientServesManyRequests) {
  auto client = make_client(unchecked());
  ASSERT_TRUE(client);
  for (int round = 0; round < 3; ++round) {
    std::vector<Request> requests;
    for (int i = 0; i < 6; ++i) {
      requests.push_back(get(i % 2 ? plain_url("/http/chunked") : tls_url("/http/chunked")));
    }
    for (RequestRun& run : run_all(*client, std::move(requests))) {
      ASSERT_TRUE(run.result) << "no result";
      ASSERT_RESULT_OK(*run.result);
      EXPECT_EQ((*run.result)->body, "hello, chunked world");
    }
  }
}

// Every path is fetched over both plain and TLS, so each framing is read through both transports.
TEST_F(HttpClientTest, ReadsEveryBodyFraming) {
  auto client = make_client(unchecked());
  ASSERT_TRUE(client);
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/http/chunked", 200, "hello, chunked world"},
      {"/http/close", 200, "body until close"},
      {"/http/interim", 200, "after interim"},
      // Redirects are answers, not instructions.
      {"/http/redirect", 302, "moved"},
      {"/http/no-such-scenario", 404, "no such scenario"},
  };
  for (const Case& c : cases) {
    for (const std::string& url : {plain_url(c.path), tls_url(c.path)}) {
      SCOPED_TRACE(url);
      auto response = run_one(*client, get(url));
      ASSERT_TRUE(response) << to_string(response.error());
      EXPECT_EQ(response->head.status, c.status);
      EXPECT_EQ(response->body, c.body);
    }
  }
  // A second request checks that the response head keeps headers and that find looks them up by
  // the name given here.
  auto redirect = run_one(*client, get(plain_url("/http/redirect")));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->head.find("location"), "/http/inspect");
}

TEST_F(HttpClientTest, ReportsBrokenExchanges) {
  // The 1000-byte body limit is what turns /http/big into kTooLarge below.
  ResponseLimits small;
  small.max_body_bytes = 1000;
  auto client = make_client(unchecked(), small);
  ASSERT_TRUE(client);
  // A listener that is gone: nothing accepts on its port.
  const std::string closed_port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(acceptor.local_endpoint().port());
  }();
  struct Case {
    std::string url;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {plain_url("/http/truncated"), HttpErrorKind::kIncomplete},
      {tls_url("/http/truncated"), HttpErrorKind::kIncomplete},
      {plain_url("/http/garbage"), HttpErrorKind::kInvalidResponse},
      {tls_url("/http/garbage"), HttpErrorKind::kInvalidResponse},
      {plain_url("/http/big"), HttpErrorKind::kTooLarge},
      {tls_url("/http/big"), HttpErrorKind::kTooLarge},
      // Over TLS a body that runs until close must end with close_notify:
      // anything else may be a truncation.
      {tls_url("/http/close_no_notify"), HttpErrorKind::kIncomplete},
      {"http://127.0.0.1:" + closed_port + "/", HttpErrorKind::kConnect},
      {"https://127.0.0.1:" + std::to_string(plain_->port()) + "/", HttpErrorKind::kTlsHandshake},
      {"ftp://127.0.0.1/", HttpErrorKind::kInvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = run_one(*client, get(c.url));
    // The status is streamed only when the assertion fails, that is, when a response arrived
    // unexpectedly, so the dereference has a value.
    ASSERT_FALSE(response) << response->head.status;
    EXPECT_EQ(response.error().kind, c.kind) << to_string(response.error());
  }
  // Without TLS the end of the connection is the end of the body.
  auto plain_close = run_one(*client, get(plain_url("/http/close_no_notify")));
  ASSERT_TRUE(plain_close) << to_string(plain_close.error());
  EXPECT_EQ(plain_close->body, "body until close");
}

// Each request is cancelled after 300 ms while it is stuck in the named wait; it must end with
// kAbandoned in under a second, and the server must see its connection close.
TEST_F(HttpClientTest, AbandonedRequestsEndWithinASecond) {
  auto client = make_client(unchecked());
  ASSERT_TRUE(client);
  struct Case {
    std::string url;
    const char* server_event;  // the server sees the connection close
  };
  const Case cases[] = {
      // Waiting for the response.
      {plain_url("/http/hang"), "closed /http/hang"},
      {tls_url("/http/hang"), "closed /http/hang"},
      // Waiting in the TLS handshake.
      {"https://localhost:" + std::to_string(tls_->hang_port()) + "/", "closed hang-port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Picks whose event log to watch by looking for the plain server's port in the URL.
    TestServer& server =
        c.url.find(std::to_string(plain_->port())) != std::string::npos ? *plain_ : *tls_;
    // 300 ms gives the request time to reach the wait it is meant to be cancelled in.
    auto runs = run_all(*client, {get(c.url)}, milliseconds(300));
    ASSERT_TRUE(runs[0].result);
    ASSERT_FALSE(*runs[0].result);
    EXPECT_EQ(runs[0].result->error().kind, HttpErrorKind::kAbandoned);
    EXPECT_LT(runs[0].after_cancel, milliseconds(1000));
    EXPECT_TRUE(server.wait_for_event(c.server_event, milliseconds(2000)));
  }
  // The client is as good as before.
  auto after = run_one(*client, get(tls_url("/http/chunked")));
  EXPECT_TRUE(after) << to_string(after.error());
}

// Returns null when the proxy did not start, after recording the proxy's error text.
std::unique_ptr<ProxyServer> start_proxy(const std::string& mode) {
  std::string error;
  auto proxy = ProxyServer::start(mode, error);
  EXPECT_TRUE(proxy) << error;
  return proxy;
}

// Returns nullopt when parse_proxy rejects the text, after recording the parse error.
std::optional<Proxy> proxy_at(const std::string& text) {
  auto proxy = parse_proxy(text);
  EXPECT_TRUE(proxy) << to_string(proxy.error());
  return proxy ? std::optional(*proxy) : std::nullopt;
}

// An https origin goes through a CONNECT tunnel, with TLS to the origin inside it; an http origin
// is forwarded to the proxy as an absolute URL.
TEST_F(HttpClientTest, RequestsGoThroughTheProxy) {
  const std::string tls_port = std::to_string(tls_->port());
  const std::string plain_authority = "127.0.0.1:" + std::to_string(plain_->port());
  struct Case {
    std::string url;
    std::string proxy_host;
    std::vector<std::string> proxy_events;
    std::string tls_lines;  // what the server saw of the client hello
    std::string host;
  };
  // The proxy is named by the other kind of host than the origin, so that
  // a server name taken from the proxy would show.
  const Case cases[] = {
      {tls_url("/http/inspect"),
       "127.0.0.1",
       {"CONNECT localhost:" + tls_port + " host=localhost:" + tls_port, "header Host", "end"},
       "alpn=http/1.1\nsni=localhost\n",
       "localhost:" + tls_port},
      {tls_url("/http/inspect", "127.0.0.1"),
       "localhost",
       {"CONNECT 127.0.0.1:" + tls_port + " host=127.0.0.1:" + tls_port, "header Host", "end"},
       "alpn=http/1.1\nsni=-\n",
       "127.0.0.1:" + tls_port},
      {plain_url("/http/inspect"),
       "localhost",
       {"forward POST http://" + plain_authority + "/http/inspect", "header Host",
        "header User-Agent", "header Accept", "header Content-Length", "header Connection", "end"},
       "",
       plain_authority},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " via " + c.proxy_host);
    // A fresh proxy for each case, so events_until sees only this case's connection.
    auto proxy = start_proxy("tunnel");
    ASSERT_TRUE(proxy);
    auto client = make_client(
        unchecked(), {}, proxy_at("http://" + c.proxy_host + ":" + std::to_string(proxy->port())));
    ASSERT_TRUE(client);
    // The body {} gives Content-Length: 2 and body=2.
    auto response = run_one(*client, Request{"POST", c.url, {}, "{}"});
    ASSERT_TRUE(response) << to_string(response.error());
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "method=POST\ntarget=/http/inspect\n" + c.tls_lines +
                                  "header=Host: " + c.host +
                                  "\n"
                                  "header=User-Agent: varn-client-lib/2.1.0\n"
                                  "header=Accept: */*\n"
                                  "header=Content-Length: 2\n"
                                  "header=Connection: close\n"
                                  "body=2\n");
    // One connection to the proxy, asking for the origin only once.
    EXPECT_EQ(proxy->events_until("end", milliseconds(5000)), c.proxy_events);
  }
}

// In each case the request must fail at the proxy, and the proxy must log only the CONNECT.
TEST(HttpClientProxy, AFailedTunnelEndsTheRequestBeforeAnythingReachesTheOrigin) {
  TestServer::Options options;
  options.tls = true;
  auto origin = start_server(options);
  ASSERT_TRUE(origin);
  const std::string origin_authority = "localhost:" + std::to_string(origin->port());
  const std::string url = "https://" + origin_authority + "/http/inspect";
  // Same trick as in ReportsBrokenExchanges: a port that was just bound and closed, standing in
  // for a proxy that is not running.
  const uint16_t closed_port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }();
  struct Case {
    const char* mode;  // of the proxy; none for a proxy that is not there
    HttpErrorKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {"refuse", HttpErrorKind::kProxy,
       "CONNECT " + origin_authority + " answered with status 403"},
      {"close", HttpErrorKind::kProxy, "connection closed before the reply to CONNECT"},
      {nullptr, HttpErrorKind::kConnect,
       "proxy 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "absent");
    // A null mode starts no proxy, so the client is pointed at the closed port.
    auto proxy = c.mode ? start_proxy(c.mode) : nullptr;
    const uint16_t proxy_port = proxy ? proxy->port() : closed_port;
    auto client = make_client({.allow_invalid_certificates = true}, {},
                              proxy_at("http://127.0.0.1:" + std::to_string(proxy_port)));
    ASSERT_TRUE(client);
    auto response = run_one(*client, get(url));
    ASSERT_FALSE(response) << response->head.status;
    EXPECT_EQ(response.error().kind, c.kind);
    EXPECT_EQ(response.error().detail, c.detail);
    // The proxy logs the CONNECT with its Host header and then the end of the connection, so
    // nothing followed the refused or dropped tunnel.
    if (proxy) {
      EXPECT_EQ(
          proxy->events_until("end", milliseconds(5000)),
          (std::vector<std::string>{"CONNECT " + origin_authority + " host=" + origin_authority,
                                    "header Host", "end"}));
    }
  }
  // The client went neither through nor around the proxy: the origin's first
  // request is this direct one.
  auto direct = make_client({.allow_invalid_certificates = true});
  ASSERT_TRUE(direct);
  ASSERT_TRUE(run_one(*direct, get("https://" + origin_authority + "/http/chunked")));
  // events_until returns the events up to the given one; getting only this request back shows no
  // earlier request reached the origin.
  EXPECT_EQ(origin->events_until("request GET /http/chunked", milliseconds(5000)),
            std::vector<std::string>{"request GET /http/chunked"});
}

// The proxy never answers the CONNECT, so the request hangs in open_tunnel until it is cancelled.
TEST(HttpClientProxy, ARequestWaitingForTheProxyIsAbandoned) {
  auto proxy = start_proxy("hang");
  ASSERT_TRUE(proxy);
  auto client = make_client({}, {}, proxy_at(proxy->url()));
  ASSERT_TRUE(client);
  // The client connects only to the proxy and sends this name in CONNECT, so the name is never
  // resolved by the client.
  auto runs = run_all(*client, {get("https://gateway.invalid/")}, milliseconds(300));
  ASSERT_TRUE(runs[0].result);
  ASSERT_FALSE(*runs[0].result);
  EXPECT_EQ(runs[0].result->error().kind, HttpErrorKind::kAbandoned);
  // The request must end within a second of the cancellation, without waiting for the proxy.
  EXPECT_LT(runs[0].after_cancel, milliseconds(1000));
  // The connection to the proxy is closed with it.
  EXPECT_TRUE(proxy->wait_for_event("end", milliseconds(2000)));
}

// Certificate checks against servers whose certificates are wrong in one way
// each, for every verifier.
TEST(HttpClientVerification, OnlyTheUncheckedVerifierAcceptsAnUnknownAuthority) {
  // Three servers, each wrong in one way: unknown authority only, a certificate for another name,
  // and an expired certificate.
  TestServer::Options good_options;
  good_options.tls = true;
  TestServer::Options other_name_options = good_options;
  other_name_options.cert_names = "other.example";
  TestServer::Options expired_options = good_options;
  expired_options.expired = true;
  auto good = start_server(good_options);
  auto other_name = start_server(other_name_options);
  auto expired = start_server(expired_options);
  ASSERT_TRUE(good && other_name && expired);

  // The servers' authority is unknown to the system's trust store, so only
  // the verifier that checks nothing accepts them.
  struct Case {
    const char* name;
    TestServer* server;
    tls::TlsOptions options;
    bool accepted;
  };
  const Case cases[] = {
      {"untrusted", good.get(), {}, false},
      {"untrusted_ignoring_names", good.get(), {.allow_invalid_hostnames = true}, false},
      {"untrusted_unchecked", good.get(), {.allow_invalid_certificates = true}, true},
      {"wrong_name_unchecked", other_name.get(), {.allow_invalid_certificates = true}, true},
      {"expired_unchecked", expired.get(), {.allow_invalid_certificates = true}, true},
  };
  for (const Case& c : cases) {
    auto client = make_client(c.options);
    ASSERT_TRUE(client);
    // Each case runs once by name and once by IP literal, so name checks cover both kinds of host.
    for (const char* host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(c.name) + " via " + host);
      const std::string url =
          std::string("https://") + host + ":" + std::to_string(c.server->port()) + "/http/chunked";
      auto response = run_one(*client, get(url));
      if (c.accepted) {
        EXPECT_TRUE(response) << to_string(response.error());
      } else {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpErrorKind::kTlsHandshake);
        EXPECT_FALSE(response.error().detail.empty());
      }
    }
  }
}

// The same checks with each server's authority trusted in place of the
// system's trust store: what then decides is the name and the certificate's
// purpose.
TEST(HttpClientVerification, TrustedAuthorityMatrix) {
  // Four servers differing only in certificate names and purpose; each server's CA path is
  // collected for the trusted set.
  struct Server {
    std::string cert_names;
    std::string purpose;
    std::unique_ptr<TestServer> process;
  } servers[] = {
      {"localhost,127.0.0.1", "server", {}},
      {"other.example", "server", {}},
      {"localhost,127.0.0.1", "client", {}},
      {"localhost,127.0.0.1", "none", {}},
  };
  std::vector<std::string> ca_paths;
  for (Server& server : servers) {
    TestServer::Options options;
    options.tls = true;
    options.cert_names = server.cert_names;
    options.purpose = server.purpose;
    server.process = start_server(options);
    ASSERT_TRUE(server.process);
    ca_paths.push_back(server.process->ca_path());
  }
  // The trusted set must be in place before the clients below are built, since the trust store is
  // read at build time.
  varn::testing::TrustedTestCa trusted(ca_paths);
  ASSERT_TRUE(trusted.ok());
  // These are references into servers, so the cases below point at the processes started above.
  const auto& [good, other_name, client_only, no_purpose] = servers;

  struct Case {
    const char* name;
    const Server& server;
    tls::TlsOptions options;
    bool accepted;
  };
  const Case cases[] = {
      {"trusted", good, {}, true},
      {"wrong_name", other_name, {}, false},
      {"wrong_name_ignoring_names", other_name, {.allow_invalid_hostnames = true}, true},
      // A certificate issued for client authentication only is no server's.
      {"client_only", client_only, {}, false},
      {"client_only_ignoring_names", client_only, {.allow_invalid_hostnames = true}, false},
      {"client_only_unchecked", client_only, {.allow_invalid_certificates = true}, true},
      // Without extended key usage a certificate serves any purpose.
      {"no_purpose", no_purpose, {}, true},
  };
  for (const Case& c : cases) {
    // The trust store is read as the client is made.
    auto client = make_client(c.options);
    ASSERT_TRUE(client);
    for (const char* host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(c.name) + " via " + host);
      const std::string url = std::string("https://") + host + ":" +
                              std::to_string(c.server.process->port()) + "/http/chunked";
      auto response = run_one(*client, get(url));
      if (c.accepted) {
        EXPECT_TRUE(response) << to_string(response.error());
      } else {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpErrorKind::kTlsHandshake);
      }
    }
  }
}

// Servers of simpler or older stacks are served too: one without ALPN
// support answers with no protocol (HTTP/1.1 is then the only thing it can
// mean), and gateways behind older TLS terminators speak only TLS 1.2.
TEST(HttpClientTls, OlderServersAreServed) {
  // Each case starts a server restricted in one way and checks that a default client still
  // completes the exchange over it.
  struct Case {
    const char* name;
    bool no_alpn;
    bool tls12_only;
    const char* alpn;
  };
  const Case cases[] = {
      {"no ALPN", true, false, ""},
      {"TLS 1.2 only", false, true, "http/1.1"},
  };
  for (const Case& c : cases) {
    TestServer::Options options;
    options.tls = true;
    options.no_alpn = c.no_alpn;
    options.tls12_only = c.tls12_only;
    auto server = start_server(options);
    ASSERT_TRUE(server) << c.name;
    // The server's authority is not trusted, so certificate checks are off; these cases are about
    // protocol negotiation only.
    auto client = make_client({.allow_invalid_certificates = true});
    ASSERT_TRUE(client);
    auto response = run_one(
        *client, get("https://localhost:" + std::to_string(server->port()) + "/http/inspect"));
    ASSERT_TRUE(response) << c.name << ": " << to_string(response.error());
    EXPECT_EQ(response->alpn, c.alpn) << c.name;
    // The server reports that the client offered http/1.1 even when it chose no protocol in its
    // answer.
    EXPECT_NE(response->body.find("alpn=http/1.1\n"), std::string::npos) << response->body;
  }
}

// GnuTLS writes every session's secrets to the file named by SSLKEYLOGFILE
// unless the session has its own key-log function.
TEST(HttpClientKeyLog, SslKeyLogFileIsNeverWritten) {
  TestServer::Options options;
  options.tls = true;
  auto server = start_server(options);
  ASSERT_TRUE(server);
  // mkdtemp replaces the X's in place, so dir_template then holds the created directory's path.
  char dir_template[] = "/tmp/kavo-keylog-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/keys.log";
  // The variable is set before the client is built, so every session the client makes can see it.
  ASSERT_EQ(setenv("SSLKEYLOGFILE", path.c_str(), 1), 0);

  auto client = make_client({.allow_invalid_certificates = true});
  ASSERT_TRUE(client);
  // Two requests, so two separate sessions would each have had their secrets to write.
  for (int i = 0; i < 2; ++i) {
    auto response = run_one(
        *client, get("https://localhost:" + std::to_string(server->port()) + "/http/chunked"));
    ASSERT_TRUE(response) << to_string(response.error());
  }
  struct stat info;
  // stat failing means no file exists at the path.
  EXPECT_NE(stat(path.c_str(), &info), 0) << "a key log file appeared";

  // Control: a GnuTLS session left with its default key log does write the
  // file, so the check above can fail.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Empty credentials with no verification requested, so the handshake does not depend on the test
  // CA.
  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  gnutls_transport_set_int(session, fd);
  // This session sets no key-log function of its own, so it falls back to GnuTLS's default
  // handling of SSLKEYLOGFILE.
  EXPECT_EQ(gnutls_handshake(session), 0);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  close(fd);
  // Without this check, a GnuTLS build that never reads the variable would let the first check
  // pass trivially.
  EXPECT_EQ(stat(path.c_str(), &info), 0) << "GnuTLS ignored SSLKEYLOGFILE in this process";

  // The environment is restored and the file removed before the directory, since rmdir only
  // removes an empty directory.
  unsetenv("SSLKEYLOGFILE");
  std::remove(path.c_str());
  rmdir(dir_template);
}

}  // namespace
}  // namespace varn::http
