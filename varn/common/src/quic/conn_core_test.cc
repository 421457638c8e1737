// ConnCore on its own: no socket, no clock; the test is the clock and drops
// every packet, so what runs is the client side of a handshake nobody
// answers.
#include "varn/common/src/quic/conn_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "varn/common/src/quic/connection.h"

namespace varn::quic {
namespace {

constexpr Timestamp kStart = 1000 * kNanosPerSecond;

sockaddr_storage loopback(uint16_t port, socklen_t& len) {
  sockaddr_storage storage{};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&storage, &in, sizeof in);
  len = sizeof in;
  return storage;
}

std::unique_ptr<ConnCore> make_core(TransportConfig transport = {}) {
  auto config = build_quic_client_config({.allow_invalid_certificates = true});
  if (!config) {
    ADD_FAILURE() << to_string(config.error());
    return nullptr;
  }
  ConnCore::Params params;
  params.transport = transport;
  params.tls = std::move(config->tls);
  params.server_name = "localhost";
  params.local = loopback(50000, params.local_len);
  params.remote = loopback(4433, params.remote_len);
  params.now = kStart;
  auto core = ConnCore::create(std::move(params));
  if (!core) {
    ADD_FAILURE() << to_string(core.error());
    return nullptr;
  }
  return std::move(*core);
}

// Everything the core has to send at `now`, as packet sizes.
std::vector<size_t> drain(ConnCore& core, Timestamp now) {
  std::array<uint8_t, ConnCore::kMaxUdpPayload> packet;
  std::vector<size_t> sizes;
  while (size_t n = core.write_packet(packet, now)) sizes.push_back(n);
  return sizes;
}

TEST(ConnCoreTest, DeadlinesResendTheInitialThenTheIdleTimeoutEndsIt) {
  TransportConfig transport;
  transport.idle_timeout_ns = 2 * kNanosPerSecond;
  auto core = make_core(transport);
  ASSERT_TRUE(core);

  // The Initial goes out padded to 1200 bytes, and a resend is scheduled.
  auto first = drain(*core, kStart);
  ASSERT_FALSE(first.empty());
  EXPECT_GE(first[0], 1200u);
  Timestamp deadline = core->expiry();
  ASSERT_NE(deadline, kNever);
  EXPECT_GT(deadline, kStart);

  // Before the deadline the core has nothing to say.
  EXPECT_TRUE(drain(*core, deadline - 1).empty());

  // At each deadline it probes again, until the idle timeout ends it; the
  // deadlines only move forward.
  Timestamp now = kStart;
  int probes = 0;
  while (!core->error() && now < kStart + 60 * kNanosPerSecond) {
    Timestamp next = core->expiry();
    ASSERT_GE(next, now);
    now = next;
    core->handle_expiry(now);
    probes += !drain(*core, now).empty();
  }
  ASSERT_TRUE(core->error());
  EXPECT_EQ(core->error()->kind, ConnectionError::Kind::kTimedOut);
  EXPECT_GE(now, kStart + transport.idle_timeout_ns);
  EXPECT_LT(now, kStart + 10 * kNanosPerSecond);
  EXPECT_GE(probes, 1);

  // Over: no deadline, nothing to send, I/O may stop.
  EXPECT_EQ(core->expiry(), kNever);
  EXPECT_TRUE(drain(*core, now).empty());
  EXPECT_TRUE(core->finished());
}

TEST(ConnCoreTest, ClosedConnectionRefusesEverything) {
  auto core = make_core();
  ASSERT_TRUE(core);
  drain(*core, kStart);
  // No peer transport parameters yet: no stream may be opened, no datagram
  // sent.
  auto blocked = core->open_stream(StreamKind::kBidi);
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(*blocked);
  EXPECT_EQ(core->send_datagram(std::vector<uint8_t>(10)).error().kind,
            DatagramError::Kind::kUnsupportedByPeer);

  // close() hands back the CONNECTION_CLOSE once; later closes do nothing.
  EXPECT_FALSE(core->close(7, "bye", kStart + 1).empty());
  EXPECT_TRUE(core->close(8, "again", kStart + 2).empty());
  ASSERT_TRUE(core->error());
  EXPECT_EQ(core->error()->kind, ConnectionError::Kind::kLocallyClosed);

  EXPECT_EQ(core->send_datagram(std::vector<uint8_t>(10)).error().kind,
            DatagramError::Kind::kConnectionLost);
  auto opened = core->open_stream(StreamKind::kUni);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().connection.kind, ConnectionError::Kind::kLocallyClosed);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_EQ(core->write(0, bytes).error().kind, StreamError::Kind::kClosedStream);
  EXPECT_EQ(core->finish(0).error().kind, StreamError::Kind::kClosedStream);
  EXPECT_FALSE(core->accept_stream(StreamKind::kBidi));
  EXPECT_FALSE(core->recv_datagram());

  // Input after the close changes nothing.
  core->receive(std::vector<uint8_t>(1200, 0), kStart + 3);
  core->handle_expiry(kStart + 4);
  EXPECT_EQ(core->error()->kind, ConnectionError::Kind::kLocallyClosed);
  EXPECT_TRUE(drain(*core, kStart + 5).empty());
  EXPECT_EQ(core->expiry(), kNever);
  EXPECT_TRUE(core->finished());
}

}  // namespace
}  // namespace varn::quic
