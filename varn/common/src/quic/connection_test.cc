// The client against a real QUIC server (aioquic) on loopback.
#include "varn/common/src/quic/connection.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "varn/common/src/quic/testing/test_server.h"
#include "varn/common/src/runtime/race.h"
#include "varn/common/src/testing/trusted_ca.h"

namespace varn::quic {
namespace {

using runtime::with_time_limit;
using testing::json_int;
using testing::json_int_list;
using testing::json_is_null;
using testing::json_string;
using testing::Runtime;
using testing::TestServer;
using varn::testing::TrustedTestCa;
using namespace std::chrono_literals;

using ConnectResult = Result<std::shared_ptr<Connection>, ConnectError>;

asio::awaitable<ConnectResult> connect_to(uint16_t port, std::string server_name,
                                          tls::TlsOptions options, TransportConfig transport = {}) {
  auto config = build_quic_client_config(options);
  if (!config) co_return Fail(config.error());
  config->transport = transport;
  co_return co_await Connection::connect(
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), std::move(server_name),
      std::move(*config));
}

constexpr tls::TlsOptions kNoVerifier{.allow_invalid_certificates = true};

class QuicConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Connection> connect_no_verifier(TestServer& server,
                                                  TransportConfig transport = {}) {
    auto connected = runtime_.run(connect_to(server.port(), "localhost", kNoVerifier, transport));
    if (!connected) {
      ADD_FAILURE() << to_string(connected.error());
      return nullptr;
    }
    return *connected;
  }

  // Takes the streams the peer opens until none comes for 700 ms, adding
  // them to `held` (kept open); returns how many came.
  size_t accept_until_quiet(Connection& connection, std::vector<RecvStream>& held) {
    size_t arrived = 0;
    while (auto next = runtime_.run(with_time_limit(connection.accept_uni(), 700ms))) {
      if (!*next) {
        ADD_FAILURE() << "accept_uni failed";
        break;
      }
      ++arrived;
      held.push_back(std::move(**next));
    }
    return arrived;
  }

  Runtime runtime_;
};

TEST_F(QuicConnectionTest, HandshakeNegotiatesH3AndOffersOnlyH3) {
  auto server = TestServer::start({"--h3"});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->alpn(), "h3");

  auto hello = server->wait_event("client_hello");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->find("\"alpn\": [\"h3\"]"), std::string::npos) << *hello;
  auto handshake = server->wait_event("handshake");
  ASSERT_TRUE(handshake);
  EXPECT_EQ(json_string(*handshake, "alpn"), "h3");
  // The transport parameters the rest of the system relies on.
  EXPECT_EQ(json_int(*handshake, "client_max_datagram_frame_size"), 65535);
  EXPECT_EQ(json_int(*handshake, "client_idle_timeout_ms"), 30000);
  EXPECT_EQ(json_int(*handshake, "client_max_streams_uni"), 20);
  EXPECT_EQ(json_int(*handshake, "client_max_streams_bidi"), 100);
  EXPECT_EQ(json_int(*handshake, "client_max_stream_data_uni"), 262144);
  EXPECT_EQ(json_int(*handshake, "client_max_stream_data_bidi"), 1250000);
  EXPECT_EQ(json_int(*handshake, "client_max_data"), 2 * (128 * 262144 + 2 * 1250000));

  // The server's HTTP/3 control stream arrives: stream type 0x00, then a
  // SETTINGS frame (type 0x04).
  auto first_bytes = runtime_.run([&]() -> asio::awaitable<std::vector<uint8_t>> {
    for (;;) {
      auto stream = co_await connection->accept_uni();
      if (!stream) co_return std::vector<uint8_t>{};
      std::vector<uint8_t> head(2);
      auto read = co_await stream->read_exact(head);
      if (read && head[0] == 0x00) co_return head;
    }
  }());
  EXPECT_EQ(first_bytes, (std::vector<uint8_t>{0x00, 0x04}));
}

// What the README tells a server operator about our client hello: GnuTLS's
// extensions in its order, TLS 1.2 extras and FFDHE groups included,
// although the hello offers TLS 1.3 alone.
TEST_F(QuicConnectionTest, ClientHelloCarriesGnuTlsExtensionsInOrder) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  auto hello = server->wait_event("client_hello");
  ASSERT_TRUE(hello);
  const std::vector<int64_t> extensions = {
      57,     // quic_transport_parameters
      5,      // status_request
      10,     // supported_groups
      11,     // ec_point_formats
      13,     // signature_algorithms
      16,     // application_layer_protocol_negotiation
      22,     // encrypt_then_mac
      23,     // extended_master_secret
      35,     // session_ticket
      51,     // key_share
      43,     // supported_versions
      65281,  // renegotiation_info
      0,      // server_name
      45,     // psk_key_exchange_modes
      28,     // record_size_limit
  };
  EXPECT_EQ(json_int_list(*hello, "extensions"), extensions);
  // secp256r1, secp384r1, secp521r1, x25519, x448, ffdhe2048 to ffdhe8192.
  const std::vector<int64_t> groups = {23, 24, 25, 29, 30, 256, 257, 258, 259, 260};
  EXPECT_EQ(json_int_list(*hello, "groups"), groups);
  EXPECT_EQ(json_int_list(*hello, "key_share_groups"), (std::vector<int64_t>{23, 29}));
}

TEST_F(QuicConnectionTest, NoVerifierOffersExactlyTheThirteenSchemesInOrder) {
  auto server = TestServer::start({"--cert-kind", "self-signed", "--cert-name", "foreign.test"});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  auto hello = server->wait_event("client_hello");
  ASSERT_TRUE(hello);
  std::vector<int64_t> expected(tls::kNoVerifierSignatureSchemes.begin(),
                                tls::kNoVerifierSignatureSchemes.end());
  EXPECT_EQ(json_int_list(*hello, "sigalgs"), expected);
}

TEST_F(QuicConnectionTest, DatagramsBothWaysUpToTheReportedMaximum) {
  auto server = TestServer::start({"--echo-datagrams"});
  ASSERT_TRUE(server);
  // A fixed path size, so that the maximum cannot grow under the test.
  TransportConfig transport;
  transport.path_mtu_discovery = false;
  auto connection = connect_no_verifier(*server, transport);
  ASSERT_TRUE(connection);

  std::optional<size_t> max = connection->max_datagram_size();
  ASSERT_TRUE(max.has_value());
  // Bounded by a 1200-byte path before path MTU discovery, never by the
  // server's 65536-byte frame limit.
  EXPECT_GE(*max, 1100u);
  EXPECT_LT(*max, 1500u);

  std::vector<uint8_t> too_large(*max + 1, 0xab);
  auto refused = connection->send_datagram(too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DatagramError::Kind::kTooLarge);

  std::vector<uint8_t> largest(*max);
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(connection->send_datagram(largest));
  auto seen = server->wait_event("datagram");
  ASSERT_TRUE(seen);
  EXPECT_EQ(json_int(*seen, "size"), static_cast<int64_t>(*max));

  // Datagrams come back byte for byte (the server echoes up to 1000 bytes).
  std::vector<uint8_t> patterned(700);
  for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(connection->send_datagram(patterned));
  auto echoed = runtime_.run(connection->read_datagram());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, patterned);

  // And a datagram the server starts.
  server->command(R"({"cmd": "send_datagram", "size": 300})");
  auto received = runtime_.run(connection->read_datagram());
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 300u);
  EXPECT_EQ((*received)[250], 250 % 251);
  EXPECT_EQ((*received)[299], 299 % 251);

  Stats stats = connection->stats();
  EXPECT_GT(stats.udp_tx_datagrams, 0u);
  EXPECT_GT(stats.udp_rx_bytes, 600u);
  EXPECT_GT(stats.cwnd, 0u);
  EXPECT_GT(stats.rtt_ns, 0u);
}

TEST_F(QuicConnectionTest, CloseWithCodeAndReasonReachesTheServer) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  connection->close(0, "bye");
  auto closed = server->wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json_int(*closed, "error_code"), 0);
  EXPECT_EQ(json_string(*closed, "reason"), "bye");
  // An application close carries no frame type.
  EXPECT_TRUE(json_is_null(*closed, "frame_type")) << *closed;

  auto reason = connection->close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, ConnectionError::Kind::kLocallyClosed);
  auto sent = connection->send_datagram(std::vector<uint8_t>(10));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, DatagramError::Kind::kConnectionLost);
}

TEST_F(QuicConnectionTest, NoServerNameIndicationForIpLiterals) {
  auto server = TestServer::start({"--cert-name", "127.0.0.1"});
  ASSERT_TRUE(server);
  struct Case {
    const char* server_name;
    const char* sni;  // nullptr: no server_name extension
  } cases[] = {{"127.0.0.1", nullptr}, {"localhost", "localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    auto connected = runtime_.run(connect_to(server->port(), c.server_name, kNoVerifier));
    ASSERT_TRUE(connected) << to_string(connected.error());
    auto hello = server->wait_event("client_hello");
    ASSERT_TRUE(hello);
    if (c.sni == nullptr) {
      EXPECT_TRUE(json_is_null(*hello, "sni")) << *hello;
    } else {
      EXPECT_EQ(json_string(*hello, "sni"), c.sni);
    }
  }
}

// Certificates the client must refuse whatever the trust store holds: they
// chain to nothing trusted, or they are out of date.
TEST_F(QuicConnectionTest, VerifiersRefuseUntrustedAndExpiredCertificates) {
  struct Case {
    const char* cert_kind;
    tls::TlsOptions options;
    bool accepted;
  } cases[] = {
      {"self-signed", {}, false},
      {"self-signed", {.allow_invalid_hostnames = true}, false},
      {"expired", {.allow_invalid_hostnames = true}, false},
      {"self-signed", {.allow_invalid_certificates = true}, true},
      {"expired", {.allow_invalid_certificates = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert_kind) + " with " +
                 std::string(tls::to_string(tls::verifier_kind(c.options))));
    auto server = TestServer::start({"--cert-kind", c.cert_kind, "--cert-name", "localhost"});
    ASSERT_TRUE(server);
    auto connected = runtime_.run(connect_to(server->port(), "localhost", c.options));
    if (c.accepted) {
      EXPECT_TRUE(connected) << to_string(connected.error());
      continue;
    }
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().code, ConnectError::Code::kTlsHandshake);
    EXPECT_EQ(to_string(connected.error()).rfind("failed to secure connection because ", 0), 0u)
        << to_string(connected.error());
    // The refusal reached the server as a TLS alert.
    auto closed = server->wait_event("closed");
    ASSERT_TRUE(closed);
    int64_t code = json_int(*closed, "error_code").value_or(0);
    EXPECT_GE(code, 0x100);
    EXPECT_LE(code, 0x1ff);
  }
}

TEST_F(QuicConnectionTest, PlatformVerifierMatrixWithATrustedTestCa) {
  char ca_dir_template[] = "/tmp/kavo-quic-ca-XXXXXX";
  ASSERT_NE(mkdtemp(ca_dir_template), nullptr);
  std::string ca_dir = ca_dir_template;
  // One CA signs every server certificate of this test.
  auto first =
      TestServer::start({"--cert-kind", "ca", "--ca-dir", ca_dir, "--cert-name", "localhost"});
  ASSERT_TRUE(first);
  TrustedTestCa trusted(ca_dir + "/ca.pem");
  ASSERT_TRUE(trusted.ok());

  struct Case {
    const char* cert_name;
    const char* server_name;
    tls::TlsOptions options;
    bool accepted;
    const char* purpose = "server";  // the leaf's extended key usage
  } cases[] = {
      {"localhost", "localhost", {}, true},
      // Both switches off and a wrong name: refused.
      {"wrong.test", "localhost", {}, false},
      // Host names ignored: a trusted certificate for another name passes.
      {"wrong.test", "localhost", {.allow_invalid_hostnames = true}, true},
      // An IP literal is checked against the certificate's IP addresses.
      {"127.0.0.1", "127.0.0.1", {}, true},
      {"localhost", "127.0.0.1", {}, false},
      // A certificate issued for client authentication only is no server's.
      {"localhost", "localhost", {}, false, "client"},
      {"127.0.0.1", "127.0.0.1", {}, false, "client"},
      {"localhost", "localhost", {.allow_invalid_hostnames = true}, false, "client"},
      {"localhost", "localhost", {.allow_invalid_certificates = true}, true, "client"},
      // Without extended key usage a certificate serves any purpose.
      {"localhost", "localhost", {}, true, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert_name) + " for " + c.purpose + " as " + c.server_name +
                 " with " + std::string(tls::to_string(tls::verifier_kind(c.options))));
    auto server = TestServer::start({"--cert-kind", "ca", "--ca-dir", ca_dir, "--cert-name",
                                     c.cert_name, "--purpose", c.purpose});
    ASSERT_TRUE(server);
    auto connected = runtime_.run(connect_to(server->port(), c.server_name, c.options));
    EXPECT_EQ(connected.has_value(), c.accepted)
        << (connected ? "connected" : to_string(connected.error()));
    if (!c.accepted && !connected) {
      EXPECT_EQ(connected.error().code, ConnectError::Code::kTlsHandshake);
    }
  }
  // An expired certificate from the trusted CA stays refused with host names
  // ignored.
  auto expired = TestServer::start(
      {"--cert-kind", "ca", "--ca-dir", ca_dir, "--cert-name", "localhost", "--expired"});
  ASSERT_TRUE(expired);
  auto connected =
      runtime_.run(connect_to(expired->port(), "localhost", {.allow_invalid_hostnames = true}));
  EXPECT_FALSE(connected);
  std::system(("rm -rf '" + ca_dir + "'").c_str());
}

TEST_F(QuicConnectionTest, KeyLogFileVariableHasNoEffect) {
  char dir_template[] = "/tmp/kavo-quic-keylog-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string path = std::string(dir_template) + "/keys.log";
  ASSERT_EQ(setenv("SSLKEYLOGFILE", path.c_str(), 1), 0);
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  connection->close(0, "bye");
  EXPECT_TRUE(server->wait_event("closed"));
  unsetenv("SSLKEYLOGFILE");
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "TLS secrets were written to " << path;
  std::remove(path.c_str());
  rmdir(dir_template);
}

TEST_F(QuicConnectionTest, PeerMayOpenExactlyTwentyUnidirectionalStreams) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  server->command(R"({"cmd": "open_uni", "count": 25})");

  // Accepts streams until none arrives within `quiet`.
  auto accept_all = [&](std::vector<RecvStream>& streams, std::chrono::milliseconds quiet) {
    for (;;) {
      auto next = runtime_.run(with_time_limit(connection->accept_uni(), quiet));
      if (!next) return;
      ASSERT_TRUE(*next);
      streams.push_back(std::move(**next));
    }
  };
  std::vector<RecvStream> held;
  accept_all(held, 700ms);
  EXPECT_EQ(held.size(), 20u);

  // Letting five go gives their credit back, and the rest arrive.
  held.erase(held.begin(), held.begin() + 5);
  std::vector<RecvStream> more;
  accept_all(more, 700ms);
  EXPECT_EQ(more.size(), 5u);

  // Each carries its one byte and the end.
  auto body = runtime_.run([&]() -> asio::awaitable<std::string> {
    std::string text;
    for (;;) {
      auto chunk = co_await more.front().read_chunk(16);
      if (!chunk || !*chunk) co_return text;
      text.append((*chunk)->begin(), (*chunk)->end());
    }
  }());
  EXPECT_EQ(body, "u");
}

TEST_F(QuicConnectionTest, LoweringTheUniLimitWithholdsCreditUntilStreamsClose) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  connection->set_max_incoming_uni_streams(2);
  server->command(R"({"cmd": "open_uni", "count": 30})");

  std::vector<RecvStream> held;
  // The 20 granted at the start cannot be taken back.
  ASSERT_EQ(accept_until_quiet(*connection, held), 20u);
  // Closing 19 of them leaves 1 open: one more fits under the limit of 2.
  held.erase(held.begin(), held.begin() + 19);
  EXPECT_EQ(accept_until_quiet(*connection, held), 1u);
  // Raising the limit grants the difference at once.
  connection->set_max_incoming_uni_streams(6);
  EXPECT_EQ(accept_until_quiet(*connection, held), 4u);
}

// Every open stream may hold a whole window unread, and the connection
// window holds 128 of them: asking for more gets 128.
TEST_F(QuicConnectionTest, TheUniLimitStopsAtItsCeiling) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  connection->set_max_incoming_uni_streams(1000);
  server->command(R"({"cmd": "open_uni", "count": 200})");

  std::vector<RecvStream> held;
  EXPECT_EQ(accept_until_quiet(*connection, held), 128u);
  // One closed, one more.
  held.pop_back();
  EXPECT_EQ(accept_until_quiet(*connection, held), 1u);
}

// The peer here never answers a stop with a reset, as an attacker's would
// not (aioquic resets each stream it is asked to stop, and its reset alone
// would end a stopped stream for the client): the client must end each
// stream it stops on its own. It opens streams of one byte that it never
// ends either.
class NeverResettingPeerTest : public QuicConnectionTest {
 protected:
  void SetUp() override {
    server_ = TestServer::start({"--never-reset-stopped"});
    if (server_) connection_ = connect_no_verifier(*server_);
  }
  void open_streams(int count) {
    server_->command(R"({"cmd": "open_uni", "fin": false, "count": )" + std::to_string(count) +
                     "}");
  }

  std::unique_ptr<TestServer> server_;
  std::shared_ptr<Connection> connection_;
};

// A read that waits on a stream another task stops wakes and fails at once,
// so the reading task lets go of the stream.
TEST_F(NeverResettingPeerTest, AReadWaitingOnAStreamAnotherTaskStopsEndsAtOnce) {
  ASSERT_TRUE(connection_);
  open_streams(1);
  auto accepted = runtime_.run(with_time_limit(connection_->accept_uni(), 5s));
  ASSERT_TRUE(accepted && *accepted);
  RecvStream stream = std::move(**accepted);

  auto outcome = runtime_.run([&]() -> asio::awaitable<std::string> {
    auto first = co_await stream.read_chunk(16);
    if (!first || !*first) co_return "the stream's byte did not come";
    // Stops the stream once the read below waits (it starts long before).
    asio::steady_timer later(co_await asio::this_coro::executor, 100ms);
    later.async_wait([stopper = stream.stopper()](std::error_code) { stopper.stop(5); });
    auto next = co_await with_time_limit(stream.read_chunk(16), 5s);
    if (!next) co_return "still waiting";
    if (!*next) co_return to_string(next->error());
    co_return **next ? "read on" : "ended";
  }());
  EXPECT_EQ(outcome, "closed stream");
  auto stop = server_->wait_event("stop_sending");
  ASSERT_TRUE(stop);
  EXPECT_EQ(json_int(*stop, "error_code"), 5);
}

// A stream stopped and let go of gives its slot back, though the peer
// neither resets nor finishes it: the peer may open another in its place.
TEST_F(NeverResettingPeerTest, StoppedStreamsGiveTheirSlotsBack) {
  ASSERT_TRUE(connection_);
  open_streams(25);
  std::vector<RecvStream> held;
  ASSERT_EQ(accept_until_quiet(*connection_, held), 20u);
  runtime_.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) held[i].stop(5);
    held.erase(held.begin(), held.begin() + 5);
    co_return;
  }());
  EXPECT_EQ(server_->events("stop_sending", 1s).size(), 5u);
  EXPECT_EQ(accept_until_quiet(*connection_, held), 5u);
}

TEST_F(QuicConnectionTest, IdleTimeoutEndsASilentConnection) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  TransportConfig transport;
  transport.idle_timeout_ns = 300 * kNanosPerMilli;
  auto started = std::chrono::steady_clock::now();
  auto connection = connect_no_verifier(*server, transport);
  ASSERT_TRUE(connection);
  ConnectionError ended = runtime_.run(connection->closed(), 5s);
  EXPECT_EQ(ended.kind, ConnectionError::Kind::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // An idle close is silent: the server ends by its own idle timer (it
  // takes the smaller of both timeouts), not by a close from us.
  auto closed = server->wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json_string(*closed, "reason"), "Idle timeout") << *closed;
}

// Nothing is sent either way for several idle timeouts: the keep-alive's
// PINGs hold both ends.
TEST_F(QuicConnectionTest, KeepAliveHoldsAQuietConnectionOpen) {
  auto server = TestServer::start({"--idle-ms", "1000", "--echo-datagrams"});
  ASSERT_TRUE(server);
  TransportConfig transport;
  transport.idle_timeout_ns = 1000 * kNanosPerMilli;
  transport.keep_alive_ns = 200 * kNanosPerMilli;
  auto connection = connect_no_verifier(*server, transport);
  ASSERT_TRUE(connection);
  const uint64_t sent_before = connection->stats().udp_tx_datagrams;
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(connection->close_reason());
  EXPECT_GT(connection->stats().udp_tx_datagrams, sent_before);
  EXPECT_TRUE(server->events("closed", 0ms).empty());
  const uint8_t ping[] = {1, 2, 3};
  ASSERT_TRUE(connection->send_datagram(ping));
  auto echoed = runtime_.run(connection->read_datagram(), 5s);
  ASSERT_TRUE(echoed) << to_string(echoed.error());
  EXPECT_EQ(echoed->size(), 3u);
}

// The UDP relay of tests/servers in front of a server: it reports itself
// like a server ("listening") and takes "impair" commands.
std::unique_ptr<TestServer> start_relay(uint16_t server_port) {
  return TestServer::start_script("udp_relay.py", {std::to_string(server_port)});
}

// A peer that goes silent (its packets and ours vanish, as when it dies
// behind a relay) is given up at the liveness limit after it was last heard,
// not at the idle timeout; a quiet peer that answers is kept.
TEST_F(QuicConnectionTest, PeerThatStopsAnsweringIsGivenUpAtTheLivenessLimit) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto relay = start_relay(server->port());
  ASSERT_TRUE(relay);
  TransportConfig transport;
  transport.keep_alive_ns = 200 * kNanosPerMilli;
  transport.liveness_limit_ns = 1000 * kNanosPerMilli;
  auto connection = connect_no_verifier(*relay, transport);
  ASSERT_TRUE(connection);
  std::this_thread::sleep_for(3s);  // three limits, quiet but answered
  ASSERT_FALSE(connection->close_reason());

  relay->command(R"({"cmd": "impair", "blackhole": true})");
  ASSERT_TRUE(relay->wait_event("impaired"));
  const auto blackholed = std::chrono::steady_clock::now();
  ConnectionError ended = runtime_.run(connection->closed(), 10s);
  const auto took = std::chrono::steady_clock::now() - blackholed;
  EXPECT_EQ(ended.kind, ConnectionError::Kind::kNoAnswer) << to_string(ended);
  EXPECT_EQ(to_string(ended), "no answer from peer");
  // The last answer came at most a keep-alive period (plus its round trip)
  // before the blackhole; a busy machine may add to the end, never take.
  EXPECT_GE(took, 700ms);
  EXPECT_LE(took, 5s);
}

// A killed server's port answers with ICMP port unreachable, which ends the
// connection after a few reports in a row, well before the liveness limit.
TEST_F(QuicConnectionTest, PortUnreachableEndsTheConnection) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  TransportConfig transport;
  transport.keep_alive_ns = 200 * kNanosPerMilli;
  transport.liveness_limit_ns = 60 * kNanosPerSecond;
  auto connection = connect_no_verifier(*server, transport);
  ASSERT_TRUE(connection);
  server->kill();
  ConnectionError ended = runtime_.run(connection->closed(), 20s);
  EXPECT_EQ(ended.kind, ConnectionError::Kind::kPortUnreachable) << to_string(ended);
  EXPECT_EQ(to_string(ended), "peer port unreachable");
}

TEST_F(QuicConnectionTest, ServerCloseReachesTheClientWithCodeAndReason) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  server->command(R"({"cmd": "close", "code": 7, "reason": "going away"})");
  ConnectionError ended = runtime_.run(connection->closed());
  EXPECT_EQ(ended.kind, ConnectionError::Kind::kApplicationClosed);
  EXPECT_EQ(ended.code, 7u);
  EXPECT_EQ(to_string(ended), "closed by peer: 7 (going away)");
  auto read = runtime_.run(connection->read_datagram());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ConnectionError::Kind::kApplicationClosed);
}

TEST_F(QuicConnectionTest, StreamsCarryDataBothWaysThroughFlowControl) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);

  // More than one stream window (1,250,000 bytes) each way: only reading
  // re-opens our window, so this passes only if credit follows reads.
  std::vector<uint8_t> sent(3'000'000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  auto echoed = runtime_.run(
      [&]() -> asio::awaitable<Result<std::vector<uint8_t>, StreamError>> {
        auto opened = co_await connection->open_bi();
        if (!opened) co_return Fail(StreamError::connection_lost(opened.error().connection));
        BiStream stream = std::move(*opened);
        // The server buffers what it echoes, so writing everything first
        // cannot deadlock; reading then has to re-open our window.
        auto written = co_await stream.send.write_all(sent);
        if (!written) co_return Fail(written.error());
        if (auto finished = stream.send.finish(); !finished) co_return Fail(finished.error());
        std::vector<uint8_t> received;
        for (;;) {
          auto chunk = co_await stream.recv.read_chunk(65536);
          if (!chunk) co_return Fail(chunk.error());
          if (!*chunk) break;
          received.insert(received.end(), (*chunk)->begin(), (*chunk)->end());
        }
        // Everything was echoed, so everything was acknowledged.
        auto stopped = co_await stream.send.stopped();
        if (!stopped || stopped->has_value()) {
          co_return Fail(StreamError::stopped(0));
        }
        co_return received;
      }(),
      30s);
  ASSERT_TRUE(echoed) << to_string(echoed.error());
  EXPECT_EQ(echoed->size(), sent.size());
  EXPECT_TRUE(*echoed == sent);

  // A unidirectional stream reaches the server with its end.
  auto uni = runtime_.run([&]() -> asio::awaitable<bool> {
    auto opened = co_await connection->open_uni();
    if (!opened) co_return false;
    const uint8_t hi[] = {'h', 'i'};
    if (!co_await opened->write_all(hi)) co_return false;
    co_return opened->finish().has_value();
  }());
  EXPECT_TRUE(uni);
  std::string data;
  for (;;) {
    auto event = server->wait_event("stream_data");
    ASSERT_TRUE(event);
    EXPECT_EQ(json_int(*event, "stream_id"), 2);
    data += json_string(*event, "data").value_or("?");
    if (event->find("\"fin\": true") != std::string::npos) break;
  }
  EXPECT_EQ(data, "6869");
}

// The send queue serves the stream of higher priority first: one queued
// after another of lower priority overtakes it as soon as it has data, and
// the other goes on only once it is done.
TEST_F(QuicConnectionTest, HigherPriorityStreamIsSentFirst) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  // Many congestion windows' worth each, so that most of both is queued at
  // once.
  const std::vector<uint8_t> data(100'000, 0x61);
  auto high = runtime_.run([&]() -> asio::awaitable<std::optional<int64_t>> {
    auto first = co_await connection->open_uni();
    auto second = co_await connection->open_uni();
    if (!first || !second) co_return std::nullopt;
    second->set_priority(1);
    if (!co_await first->write_all(data) || !first->finish()) co_return std::nullopt;
    if (!co_await second->write_all(data) || !second->finish()) co_return std::nullopt;
    co_return second->id();
  }());
  ASSERT_TRUE(high);
  // The order in which the streams' data reached the server.
  std::string order;
  for (int ended = 0; ended < 2;) {
    auto event = server->wait_event("stream_data");
    ASSERT_TRUE(event);
    order += json_int(*event, "stream_id") == *high ? 'H' : 'L';
    ended += event->find("\"fin\": true") != std::string::npos;
  }
  // Some of the low one's data went out before the high one had any;
  // from the high one's first byte on, it alone until its end.
  const size_t first_high = order.find('H');
  ASSERT_NE(first_high, std::string::npos) << order;
  EXPECT_EQ(order.find('L', first_high), order.rfind('H') + 1) << order;
}

TEST_F(QuicConnectionTest, PeerStopSendingFailsLaterWritesWithItsCode) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);

  auto stream = runtime_.run([&]() -> asio::awaitable<std::optional<SendStream>> {
    auto opened = co_await connection->open_uni();
    if (!opened) co_return std::nullopt;
    const uint8_t hi[] = {'h', 'i'};
    if (!co_await opened->write_all(hi)) co_return std::nullopt;
    co_return std::move(*opened);
  }());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(server->wait_event("stream_data"));
  server->command(R"({"cmd": "stop_stream", "stream_id": 2, "code": 5})");

  auto outcome = runtime_.run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto stopped = co_await stream->stopped();
    std::string stop_text = !stopped                ? to_string(stopped.error())
                            : !stopped->has_value() ? "acknowledged"
                                                    : std::to_string(**stopped);
    // A window's worth of writes: each must fail, none may wait forever.
    std::vector<uint8_t> block(64 * 1024, 'x');
    std::string write_text = "accepted";
    for (int i = 0; i < 64; ++i) {
      auto written = co_await stream->write(block);
      if (!written) {
        write_text = to_string(written.error());
        break;
      }
    }
    co_return std::pair{stop_text, write_text};
  }());
  EXPECT_EQ(outcome.first, "5");
  EXPECT_EQ(outcome.second, "sending stopped by peer: error 5");

  // The connection goes on: another stream still carries data.
  auto other = runtime_.run([&]() -> asio::awaitable<bool> {
    auto opened = co_await connection->open_uni();
    if (!opened) co_return false;
    const uint8_t ok[] = {'o', 'k'};
    if (!co_await opened->write_all(ok)) co_return false;
    co_return opened->finish().has_value();
  }());
  EXPECT_TRUE(other);
  bool seen = false;
  while (auto event = server->wait_event("stream_data")) {
    if (json_int(*event, "stream_id") == 6) {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(QuicConnectionTest, PeerStopSendingOnAnOpenBidirectionalStreamFailsWrites) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);

  auto stream = runtime_.run([&]() -> asio::awaitable<std::optional<BiStream>> {
    auto opened = co_await connection->open_bi();
    if (!opened) co_return std::nullopt;
    const uint8_t byte[] = {'a'};
    if (!co_await opened->send.write_all(byte)) co_return std::nullopt;
    auto echoed = co_await opened->recv.read_chunk(16);  // the server has it
    if (!echoed || !*echoed) co_return std::nullopt;
    co_return std::move(*opened);
  }());
  ASSERT_TRUE(stream);
  // The server stops reading but keeps its own direction open, so the
  // stream does not close: the stop is seen as it arrives, with its code,
  // before anything more is written.
  server->command(R"({"cmd": "stop_stream", "stream_id": 0, "code": 6})");
  auto stopped = runtime_.run(stream->send.stopped(), 5s);
  ASSERT_TRUE(stopped) << to_string(stopped.error());
  EXPECT_EQ(*stopped, std::optional<uint64_t>(6));

  auto failure = runtime_.run([&]() -> asio::awaitable<std::string> {
    const uint8_t byte[] = {'b'};
    auto written = co_await stream->send.write(byte);
    co_return written ? "the write was taken" : to_string(written.error());
  }());
  EXPECT_EQ(failure, "sending stopped by peer: error 6");
  runtime_.run([&]() -> asio::awaitable<void> {
    stream.reset();  // handles are dropped on the connection's executor
    co_return;
  }());
}

// Python threads send datagrams, read statistics and close while the
// runtime's thread drives the connection. Run it under ThreadSanitizer too
// (see README).
TEST_F(QuicConnectionTest, CrossThreadSendsAndCloseWhileTrafficRuns) {
  auto server = TestServer::start({"--echo-datagrams"});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);

  // The runtime reads echoes until the connection ends.
  auto reader = asio::co_spawn(
      runtime_.io(),
      // The connection is a parameter, not a capture: the frame owns it.
      [](std::shared_ptr<Connection> connection) -> asio::awaitable<size_t> {
        size_t count = 0;
        while (co_await connection->read_datagram()) ++count;
        co_return count;
      }(connection),
      asio::use_future);

  // Each sender keeps going until the close from another thread stops it.
  std::atomic<size_t> sent{0};
  std::atomic<int> stopped_by_close{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      std::vector<uint8_t> payload(200, static_cast<uint8_t>(t));
      auto give_up = std::chrono::steady_clock::now() + 5s;
      for (int i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
        auto result = connection->send_datagram(payload);
        if (result) {
          ++sent;
        } else if (result.error().kind == DatagramError::Kind::kConnectionLost) {
          ++stopped_by_close;
          return;
        }
        if (i % 50 == 0) (void)connection->stats();
        if (i % 20 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    connection->close(0, "bye");
  });
  closer.join();
  for (std::thread& t : senders) t.join();

  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_GT(sent.load(), 0u);
  EXPECT_EQ(stopped_by_close.load(), 4);  // sends after the close fail cleanly
  auto closed = server->wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json_string(*closed, "reason"), "bye");
  EXPECT_GT(server->events("datagram", 200ms).size(), 0u);
  Stats stats = connection->stats();
  EXPECT_GT(stats.udp_tx_datagrams, 0u);
}

// Several coroutines waiting on one connection must sleep, not wake each
// other in turn.
TEST_F(QuicConnectionTest, IdleWaitersDoNotSpin) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  auto before = cpu_seconds();
  auto waited = runtime_.run([](std::shared_ptr<Connection> c) -> asio::awaitable<int> {
    // Three wait at once, none of which is ever satisfied.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, with_time_limit(c->read_datagram(), 600ms), asio::detached);
    asio::co_spawn(ex, with_time_limit(c->accept_uni(), 600ms), asio::detached);
    co_await with_time_limit(c->accept_bi(), 600ms);
    co_return 3;
  }(connection));
  EXPECT_EQ(waited, 3);
  // Three waiters for 0.6 s cost next to nothing; spinning costs ~0.6 s.
  EXPECT_LT(cpu_seconds() - before, 0.25);
}

// Reads of datagrams share a waiter the connection keeps. A read given up
// by a time limit still holds it while it unwinds: a read started at once
// after it, and every read after that, must still be woken by the next
// datagram. Both orders of a datagram that is already queued and one that
// comes during the wait.
TEST_F(QuicConnectionTest, ReadsAfterAnAbandonedReadAreWoken) {
  auto server = TestServer::start({"--echo-datagrams"});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  auto received = runtime_.run([&]() -> asio::awaitable<std::vector<std::vector<uint8_t>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::vector<uint8_t>> got;
    EXPECT_FALSE(co_await with_time_limit(connection->read_datagram(), 50ms));
    // Sent once the read below waits (the echo needs a round trip).
    EXPECT_TRUE(connection->send_datagram(std::vector<uint8_t>{1}));
    auto first = co_await with_time_limit(connection->read_datagram(), 5000ms);
    if (!first || !*first) co_return got;
    got.push_back(**first);
    for (uint8_t i = 2; i <= 4; ++i) {
      EXPECT_TRUE(connection->send_datagram(std::vector<uint8_t>{i}));
      if (i == 3) {
        // Queued before the read starts: taken without a wait.
        asio::steady_timer settle(ex, 200ms);
        co_await settle.async_wait(asio::use_awaitable);
      }
      auto next = co_await with_time_limit(connection->read_datagram(), 5000ms);
      if (!next || !*next) co_return got;
      got.push_back(**next);
    }
    co_return got;
  }());
  EXPECT_EQ(received, (std::vector<std::vector<uint8_t>>{{1}, {2}, {3}, {4}}));
}

// Reads of a stream share a waiter the stream keeps. A read given up by a
// time limit still holds it while it unwinds: the reads after it, of both
// kinds, must still be woken, whether their bytes come during the wait or
// are there already (the server echoes what we write, after a round trip).
TEST_F(QuicConnectionTest, StreamReadsAfterAnAbandonedReadAreWoken) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);
  auto received = runtime_.run([&]() -> asio::awaitable<std::vector<uint8_t>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<uint8_t> got;
    auto opened = co_await connection->open_bi();
    if (!opened) co_return got;
    BiStream stream = std::move(*opened);
    auto settle = [&ex]() -> asio::awaitable<void> {
      asio::steady_timer timer(ex, 200ms);
      co_await timer.async_wait(asio::use_awaitable);
    };
    // `gap`: whether the echo is already queued when the read starts.
    struct Step {
      bool abandon_first;
      bool exact;
      bool gap;
      uint8_t byte;
    };
    const Step steps[] = {
        {true, false, false, 1},  {false, false, false, 2}, {false, false, true, 3},
        {false, false, false, 4}, {true, true, false, 5},   {false, true, true, 6},
        {false, true, false, 7},  {false, false, false, 8},
    };
    for (const Step& step : steps) {
      if (step.abandon_first) {
        bool gave_up = step.exact ? !co_await with_time_limit(
                                        [](RecvStream& recv) -> asio::awaitable<bool> {
                                          uint8_t one[1];
                                          co_return (co_await recv.read_exact(one)).has_value();
                                        }(stream.recv),
                                        50ms)
                                  : !co_await with_time_limit(stream.recv.read_chunk(16), 50ms);
        EXPECT_TRUE(gave_up) << int(step.byte);
      }
      const std::vector<uint8_t> data = {step.byte};
      if (!co_await stream.send.write_all(data)) co_return got;
      if (step.gap) co_await settle();
      if (step.exact) {
        uint8_t one[1] = {0};
        auto read = co_await with_time_limit(stream.recv.read_exact(one), 5000ms);
        if (!read || !*read) co_return got;
        got.push_back(one[0]);
      } else {
        auto chunk = co_await with_time_limit(stream.recv.read_chunk(16), 5000ms);
        if (!chunk || !*chunk || !**chunk) co_return got;
        got.insert(got.end(), (**chunk)->begin(), (**chunk)->end());
      }
    }
    co_return got;
  }());
  EXPECT_EQ(received, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The handle of a stream may go away on another thread while a read of it
// waits, or while it is idle after a read given up by a time limit: the
// read goes on with the waiter it holds, and ends when its wait does.
TEST_F(QuicConnectionTest, StreamHandleDroppedOnAnotherThreadAroundAWait) {
  enum class Ends { kByClose, kByTimeLimit, kBeforeTheDrop };
  for (Ends ends : {Ends::kByClose, Ends::kByTimeLimit, Ends::kBeforeTheDrop}) {
    SCOPED_TRACE(static_cast<int>(ends));
    auto server = TestServer::start({});
    ASSERT_TRUE(server);
    auto connection = connect_no_verifier(*server);
    ASSERT_TRUE(connection);
    auto handle = std::make_shared<std::optional<BiStream>>();
    const auto limit = ends == Ends::kByClose ? 20000ms : 300ms;
    // Runs on the executor until the read waits (the peer sends nothing).
    auto read = runtime_.run([&]() -> asio::awaitable<std::optional<std::future<bool>>> {
      auto ex = co_await asio::this_coro::executor;
      auto opened = co_await connection->open_bi();
      if (!opened) co_return std::nullopt;
      handle->emplace(std::move(*opened));
      auto waiting = std::make_shared<bool>(false);
      auto reader = [](std::shared_ptr<std::optional<BiStream>> handle,
                       std::shared_ptr<bool> waiting) -> asio::awaitable<bool> {
        // The read starts and suspends in its wait in this same turn.
        *waiting = true;
        auto chunk = co_await (*handle)->recv.read_chunk(16);
        // The peer sends nothing: no read here ends with data.
        co_return !chunk || !*chunk;
      };
      auto future = asio::co_spawn(
          ex,
          [](asio::awaitable<bool> read, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
            auto ended = co_await with_time_limit(std::move(read), limit);
            co_return !ended || *ended;
          }(reader(handle, waiting), limit),
          asio::use_future);
      while (!*waiting) co_await asio::post(ex, asio::use_awaitable);
      co_return future;
    }());
    ASSERT_TRUE(read);
    if (ends == Ends::kBeforeTheDrop) {
      ASSERT_EQ(read->wait_for(10s), std::future_status::ready);
    }
    handle->reset();  // here, not on the executor
    if (ends == Ends::kByClose) connection->close(0, "");
    ASSERT_EQ(read->wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(read->get());
    // The connection still serves reads on a new stream.
    if (ends != Ends::kByClose) {
      auto echo = runtime_.run([&]() -> asio::awaitable<std::vector<uint8_t>> {
        auto stream = co_await connection->open_bi();
        if (!stream) co_return std::vector<uint8_t>();
        const std::vector<uint8_t> data = {'o', 'k'};
        if (!co_await stream->send.write_all(data)) co_return std::vector<uint8_t>();
        std::vector<uint8_t> both(2);
        if (!co_await stream->recv.read_exact(both)) co_return std::vector<uint8_t>();
        co_return both;
      }());
      EXPECT_EQ(echo, (std::vector<uint8_t>{'o', 'k'}));
    }
  }
}

// A packet wakes only the waiters it concerns: with 100 peer streams idle,
// each with a reader waiting, a flow of datagrams wakes none of them, and
// data on one stream wakes that stream's reader alone.
TEST_F(QuicConnectionTest, DatagramsWakeNoReaderOfAnIdleStream) {
  constexpr int kIdleStreams = 100;
  auto server = TestServer::start({"--echo-datagrams", "--idle-streams", "100"});
  ASSERT_TRUE(server);
  auto connection = connect_no_verifier(*server);
  ASSERT_TRUE(connection);

  // Accepts every idle stream and leaves a reader waiting on each once its
  // one byte is read; returns when all have read it.
  auto first_bytes = std::make_shared<std::atomic<int>>(0);
  auto hold = [](BiStream stream, std::shared_ptr<std::atomic<int>> read) -> asio::awaitable<void> {
    auto first = co_await stream.recv.read_chunk(16);
    if (first && *first) ++*read;
    (void)co_await stream.recv.read_chunk(16);  // nothing more comes
  };
  runtime_.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kIdleStreams; ++i) {
      auto stream = co_await connection->accept_bi();
      if (!stream) co_return;
      asio::co_spawn(ex, hold(std::move(*stream), first_bytes), asio::detached);
    }
    asio::steady_timer tick(ex);
    for (int i = 0; i < 100 && *first_bytes < kIdleStreams; ++i) {
      tick.expires_after(20ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }());
  ASSERT_EQ(*first_bytes, kIdleStreams);
  const uint64_t before = connection->stream_waiter_wakeups();

  constexpr int kDatagrams = 200;
  int echoed = runtime_.run([&]() -> asio::awaitable<int> {
    const std::vector<uint8_t> payload(100, 0x42);
    int received = 0;
    for (int i = 0; i < kDatagrams; ++i) {
      if (!connection->send_datagram(payload)) break;
      auto datagram = co_await with_time_limit(connection->read_datagram(), 2000ms);
      if (!datagram || !*datagram) break;
      ++received;
    }
    co_return received;
  }());
  EXPECT_EQ(echoed, kDatagrams);
  EXPECT_EQ(connection->stream_waiter_wakeups(), before);

  // Data on a stream of our own (the server echoes it) wakes its reader,
  // and no idle one.
  auto echo = runtime_.run([&]() -> asio::awaitable<std::optional<std::vector<uint8_t>>> {
    auto stream = co_await connection->open_bi();
    if (!stream) co_return std::nullopt;
    const std::vector<uint8_t> data = {'e', 'c', 'h', 'o'};
    if (!co_await stream->send.write_all(data)) co_return std::nullopt;
    auto chunk = co_await stream->recv.read_chunk(16);
    if (!chunk || !*chunk) co_return std::nullopt;
    co_return std::move(**chunk);
  }());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->size(), 4u);
  EXPECT_GE(connection->stream_waiter_wakeups(), before + 1);
  EXPECT_LE(connection->stream_waiter_wakeups(), before + 3);
  connection->close(0, "");
}

}  // namespace
}  // namespace varn::quic
