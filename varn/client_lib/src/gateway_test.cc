/*
 * Tests the gateway helpers at three levels: table-driven checks of the Authorization value and of
 * reply parsing, and real exchanges against a plain and a TLS test server. exchange_all drives the
 * exchanges. It runs every request as a coroutine on one io_context with one shared client, and
 * each request can be cancelled through its own signal. The fixture starts both servers once per
 * suite. Each test builds a fresh client that accepts the servers' certificates, and addresses
 * scenarios by URL path.
 */
#include "varn/client_lib/src/gateway.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "varn/base/src/json/reader.h"
#include "varn/common/src/http/testing/test_server.h"

namespace varn::client {
namespace {

using http::testing::TestServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Kind = GatewayError::Kind;

TEST(GatewayAuthorization, RefusesBytesAHeaderValueCannotHold) {
  struct Case {
    std::string token;
    bool accepted;
  };
  // Tab and bytes of 0x80 and up pass, and so does an empty token. LF, CR, NUL, 0x1f and DEL are
  // refused. The NUL case is built with an explicit length of 8, because a plain literal would end
  // the string at the NUL.
  const Case cases[] = {
      {"eyJhbGciOiJFZERTQSJ9.e30.c2ln", true},
      {"with\ttab", true},
      {"utf8-\xc3\xa9", true},
      {"", true},
      {"line\nfeed", false},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"unit\x1fseparator", false},
      {"delete\x7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto value = gateway_authorization(c.token);
    if (c.accepted) {
      ASSERT_TRUE(value);
      // An accepted token is copied verbatim after "Bearer ", so the empty token yields exactly
      // "Bearer ".
      EXPECT_EQ(*value, "Bearer " + c.token);
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().kind, Kind::kInvalidAuthorizationValue);
      EXPECT_EQ(to_string(value.error()), "authorization contains invalid characters");
    }
  }
}

TEST(ParseGatewayReply, TokenErrorMessageOrInvalid) {
  struct Case {
    const char* reply;
    const char* token;  // null when an error is expected
    const char* error;  // the error's display text
  };
  // An error member wins over a result, even when both are present. A repeated key keeps its last
  // value, and extra members are ignored. An error needs an object with a string message, which
  // may be empty. A result needs an object with a string token, and the top level must be an
  // object. Anything else reads as "response is not valid".
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"token":"t1"}})", "t1", nullptr},
      {R"({"result":{"token":"t1","extra":[1,2]},"other":null})", "t1", nullptr},
      {R"({"result":{"token":"old"},"result":{"token":"new"}})", "new", nullptr},
      {R"({"error":{"code":3,"message":"denied"}})", nullptr, "denied"},
      {R"({"result":{"token":"t1"},"error":{"message":"denied"}})", nullptr, "denied"},
      {R"({"error":{"message":""}})", nullptr, ""},
      {R"({"error":{"message":5}})", nullptr, "response is not valid"},
      {R"({"error":"denied","result":{"token":"t1"}})", nullptr, "response is not valid"},
      {R"({"error":null})", nullptr, "response is not valid"},
      {R"({"result":{"token":5}})", nullptr, "response is not valid"},
      {R"({"result":"t1"})", nullptr, "response is not valid"},
      {R"({"result":{}})", nullptr, "response is not valid"},
      {R"({})", nullptr, "response is not valid"},
      {R"([{"result":{"token":"t1"}}])", nullptr, "response is not valid"},
      {R"("t1")", nullptr, "response is not valid"},
      {R"(null)", nullptr, "response is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto value = json::parse_json(c.reply);
    // Every reply is well-formed JSON, so each failure below comes from parse_gateway_reply and
    // not from the reader.
    ASSERT_TRUE(value);
    auto token = parse_gateway_reply(*value);
    if (c.token) {
      ASSERT_TRUE(token) << to_string(token.error());
      EXPECT_EQ(*token, c.token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(to_string(token.error()), c.error);
    }
  }
}

// result stays empty until the request's completion handler runs. after_cancel means something
// only when a cancel was emitted; otherwise it is measured from the clock's zero time point.
struct Exchange {
  std::optional<Result<std::string, GatewayError>> result;
  milliseconds after_cancel{0};
};

// Runs gateway requests concurrently on one io_context with one client,
// cancelling them after `cancel_after` when given.
std::vector<Exchange> exchange_all(const http::HttpClient& client,
                                   const std::vector<std::pair<std::string, std::string>>& calls,
                                   std::optional<milliseconds> cancel_after = std::nullopt) {
  asio::io_context io;
  std::vector<Exchange> out(calls.size());
  // One signal per call is sized up front and never resized, so the slots bound below keep
  // referring to live signals.
  std::vector<asio::cancellation_signal> signals(calls.size());
  Clock::time_point cancelled_at{};
  for (size_t i = 0; i < calls.size(); ++i) {
    asio::co_spawn(io, request_gateway_token(client, calls[i].first, calls[i].second),
                   asio::bind_cancellation_slot(
                       signals[i].slot(),
                       [&, i](std::exception_ptr e, Result<std::string, GatewayError> result) {
                         // A request reports its failures inside the Result, so an exception
                         // escaping the coroutine is itself a test failure.
                         EXPECT_FALSE(e) << "the request threw";
                         out[i].result = std::move(result);
                         out[i].after_cancel =
                             std::chrono::duration_cast<milliseconds>(Clock::now() - cancelled_at);
                       }));
  }
  asio::steady_timer timer(io);
  if (cancel_after) {
    timer.expires_after(*cancel_after);
    // When the timer fires, terminal cancellation is sent to every request, including any that
    // have already finished.
    timer.async_wait([&](std::error_code) {
      cancelled_at = Clock::now();
      for (auto& signal : signals) signal.emit(asio::cancellation_type::terminal);
    });
  }
  // The 20-second bound ends a run with a hung request. The check below then flags each result
  // that never arrived.
  io.run_for(std::chrono::seconds(20));
  for (const Exchange& e : out) EXPECT_TRUE(e.result.has_value()) << "request did not finish";
  return out;
}

class GatewayExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // start returns null and fills error on failure. SetUp asserts both pointers, so a failed
    // start fails each test instead of dereferencing null.
    plain_ = TestServer::start({}, error).release();
    TestServer::Options tls;
    tls.tls = true;
    tls_ = TestServer::start(tls, error).release();
    if (!plain_ || !tls_) std::fprintf(stderr, "test server: %s\n", error.c_str());
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
  }
  void SetUp() override {
    ASSERT_TRUE(plain_ && tls_) << "test servers did not start";
    // The test server's authority is not in the system's trust store.
    auto client = http::HttpClient::build(
        {std::string(kGatewayUserAgent), {.allow_invalid_certificates = true}, {}, std::nullopt});
    ASSERT_TRUE(client) << http::to_string(client.error());
    client_ = *client;
  }
  static std::string urls_for(const std::string& scenario, bool tls) {
    return tls ? "https://localhost:" + std::to_string(tls_->port()) + "/gw/" + scenario
               : "http://127.0.0.1:" + std::to_string(plain_->port()) + "/gw/" + scenario;
  }

  static TestServer* plain_;
  static TestServer* tls_;
  std::shared_ptr<const http::HttpClient> client_;
};

TestServer* GatewayExchangeTest::plain_ = nullptr;
TestServer* GatewayExchangeTest::tls_ = nullptr;

// The server answers each scenario only after checking the exact request
// (method, headers, user agent, the 72-byte body, the ALPN offer and the
// server name); a mismatch comes back as a rejection naming it.
TEST_F(GatewayExchangeTest, HandlesEveryReplyWithOneClient) {
  struct Case {
    const char* scenario;
    const char* token;  // null when an error is expected
    Kind kind;
    const char* text;  // the error's display text starts with this
  };
  // The text is compared as a prefix, so a status suffix such as " (HTTP 404)" may follow it.
  const Case cases[] = {
      {"success", "room-token", {}, ""},
      {"chunked_success", "room-token", {}, ""},
      {"close_success", "room-token", {}, ""},
      {"whitespace_around", "room-token", {}, ""},
      // The status is not checked.
      {"error_status", "room-token", {}, ""},
      {"rejected", nullptr, Kind::kRejected, "denied"},
      {"error_wins", nullptr, Kind::kRejected, "denied"},
      {"not_object", nullptr, Kind::kInvalidResponse, "response is not valid"},
      {"token_number", nullptr, Kind::kInvalidResponse, "response is not valid"},
      {"result_not_object", nullptr, Kind::kInvalidResponse, "response is not valid"},
      {"no_result", nullptr, Kind::kInvalidResponse, "response is not valid"},
      {"error_not_object", nullptr, Kind::kInvalidResponse, "response is not valid"},
      {"message_number", nullptr, Kind::kInvalidResponse, "response is not valid"},
      {"invalid_json", nullptr, Kind::kJson,
       "gateway returned invalid json; expected value at line 1 column 1"},
      {"trailing", nullptr, Kind::kJson, "gateway returned invalid json; trailing characters"},
      {"empty", nullptr, Kind::kJson, "gateway returned invalid json; EOF while parsing a value"},
  };
  // 16 cases are sent first over plain HTTP, then over TLS, making 32 calls. Result i therefore
  // belongs to cases[i % 16].
  std::vector<std::pair<std::string, std::string>> calls;
  for (bool tls : {false, true}) {
    for (const Case& c : cases) calls.emplace_back(urls_for(c.scenario, tls), "caller-token");
  }
  const auto results = exchange_all(*client_, calls);
  for (size_t i = 0; i < results.size(); ++i) {
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(calls[i].first);
    ASSERT_TRUE(results[i].result);
    const auto& result = *results[i].result;
    if (c.token) {
      ASSERT_TRUE(result) << to_string(result.error());
      EXPECT_EQ(*result, c.token);
    } else {
      // The streamed *result is evaluated only when the assertion fails, which is exactly when
      // result holds a token.
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().kind, c.kind) << to_string(result.error());
      // rfind(text, 0) == 0 holds only when the display text starts with c.text.
      EXPECT_EQ(to_string(result.error()).rfind(c.text, 0), 0u) << to_string(result.error());
    }
  }
}

TEST_F(GatewayExchangeTest, ServerNoticesAnotherRequest) {
  // The same exchange with another token: the server's check is live.
  const auto results = exchange_all(*client_, {{urls_for("success", true), "other-token"}});
  ASSERT_TRUE(results[0].result);
  ASSERT_FALSE(*results[0].result);
  EXPECT_EQ(results[0].result->error().kind, Kind::kRejected);
  EXPECT_EQ(to_string(results[0].result->error()),
            "request mismatch: header authorization is 'Bearer other-token'");
}

TEST_F(GatewayExchangeTest, UnusableTokenFailsBeforeAnythingIsSent) {
  // Nothing listens on this port: any attempt to send would be a
  // connection error instead.
  const std::string closed = [] {
    // Binding to port 0 picks a free port. The acceptor closes when the lambda returns, leaving
    // that port with no listener.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  }();
  // The newline token must fail with kInvalidAuthorizationValue and not kConnection. The second
  // call is the control that shows a real send attempt fails to connect.
  const auto results =
      exchange_all(*client_, {{closed, "token\nInjected: yes"}, {closed, "caller-token"}});
  ASSERT_TRUE(results[0].result && results[1].result);
  ASSERT_FALSE(*results[0].result);
  EXPECT_EQ(results[0].result->error().kind, Kind::kInvalidAuthorizationValue);
  ASSERT_FALSE(*results[1].result);
  EXPECT_EQ(results[1].result->error().kind, Kind::kConnection);
  EXPECT_EQ(to_string(results[1].result->error()).rfind("failed to connect: 127.0.0.1:", 0), 0u)
      << to_string(results[1].result->error());
}

TEST_F(GatewayExchangeTest, AbandonedRequestEndsWithinASecond) {
  // Both hanging requests are cancelled after 300 ms. Each must end as "request abandoned" within
  // 1000 ms, and both servers must see their connection closed within 2000 ms.
  const auto results = exchange_all(
      *client_,
      {{urls_for("hang", true), "caller-token"}, {urls_for("hang", false), "caller-token"}},
      milliseconds(300));
  for (const Exchange& e : results) {
    ASSERT_TRUE(e.result);
    ASSERT_FALSE(*e.result);
    EXPECT_EQ(to_string(e.result->error()), "request abandoned");
    EXPECT_LT(e.after_cancel, milliseconds(1000));
  }
  EXPECT_TRUE(plain_->wait_for_event("closed /gw/hang", milliseconds(2000)));
  EXPECT_TRUE(tls_->wait_for_event("closed /gw/hang", milliseconds(2000)));
}

TEST(GatewayClient, BuiltOnceForTheProcess) {
  auto first = acquire_gateway_client();
  ASSERT_TRUE(first) << to_string(first.error());
  auto second = acquire_gateway_client();
  ASSERT_TRUE(second);
  // Equal pointers show both calls share one client.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->options().user_agent, "varn-client-lib/2.1.0");
  // The shared client keeps certificate and hostname checks on, unlike the fixture's test client.
  EXPECT_FALSE((*first)->options().tls.allow_invalid_certificates);
  EXPECT_FALSE((*first)->options().tls.allow_invalid_hostnames);
}

}  // namespace
}  // namespace varn::client
