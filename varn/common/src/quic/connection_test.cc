// The client against a real QUIC server (aioquic) on loopback.
#include "varn/common/src/quic/connection.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "varn/common/src/quic/testing/test_server.h"

namespace varn::quic {
namespace {

using testing::json_int;
using testing::json_int_list;
using testing::json_is_null;
using testing::json_string;
using testing::Runtime;
using testing::TestServer;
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
  EXPECT_EQ(json_int(*handshake, "client_max_datagram_frame_size"), 65535);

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

}  // namespace
}  // namespace varn::quic
