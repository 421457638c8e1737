// ConnCore on its own: the test is the clock. Without a peer it drops every
// packet, so what runs is the client side of a handshake nobody answers;
// with one (PeeredCore) it carries the packets to a real server itself.
#include "varn/common/src/quic/conn_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/quic/connection.h"
#include "varn/common/src/quic/testing/test_server.h"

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
  auto unsupported = core->send_datagram(std::vector<uint8_t>(10));
  ASSERT_RESULT_FAILED(unsupported);
  EXPECT_EQ(unsupported.error().kind, DatagramError::Kind::kUnsupportedByPeer);

  // close() hands back the CONNECTION_CLOSE once; later closes do nothing.
  EXPECT_FALSE(core->close(7, "bye", kStart + 1).empty());
  EXPECT_TRUE(core->close(8, "again", kStart + 2).empty());
  ASSERT_TRUE(core->error());
  EXPECT_EQ(core->error()->kind, ConnectionError::Kind::kLocallyClosed);

  auto lost = core->send_datagram(std::vector<uint8_t>(10));
  ASSERT_RESULT_FAILED(lost);
  EXPECT_EQ(lost.error().kind, DatagramError::Kind::kConnectionLost);
  auto opened = core->open_stream(StreamKind::kUni);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().connection.kind, ConnectionError::Kind::kLocallyClosed);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  auto written = core->write(0, bytes);
  ASSERT_RESULT_FAILED(written);
  EXPECT_EQ(written.error().kind, StreamError::Kind::kClosedStream);
  auto finished = core->finish(0);
  ASSERT_RESULT_FAILED(finished);
  EXPECT_EQ(finished.error().kind, StreamError::Kind::kClosedStream);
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

// A core connected to a real server through a UDP socket the test drives.
// Its clock is the steady clock plus a skew the test may advance, so that
// quiet periods cost no waiting; packets are only ever exchanged within one
// skew, so round-trip samples stay true.
class PeeredCore {
 public:
  static std::unique_ptr<PeeredCore> connect(uint16_t port, TransportConfig transport) {
    std::unique_ptr<PeeredCore> peered(new PeeredCore());
    peered->fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    socklen_t remote_len = 0, local_len = 0;
    sockaddr_storage remote = loopback(port, remote_len);
    sockaddr_storage local = loopback(0, local_len);
    if (peered->fd_ < 0 ||
        ::bind(peered->fd_, reinterpret_cast<sockaddr*>(&local), local_len) != 0 ||
        ::connect(peered->fd_, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0) {
      ADD_FAILURE() << "udp socket: " << std::strerror(errno);
      return nullptr;
    }
    auto config = build_quic_client_config({.allow_invalid_certificates = true});
    if (!config) {
      ADD_FAILURE() << to_string(config.error());
      return nullptr;
    }
    ConnCore::Params params;
    params.transport = transport;
    params.tls = std::move(config->tls);
    params.server_name = "localhost";
    params.local_len = sizeof(sockaddr_in);
    ::getsockname(peered->fd_, reinterpret_cast<sockaddr*>(&params.local), &params.local_len);
    params.remote = remote;
    params.remote_len = remote_len;
    params.now = peered->now();
    auto core = ConnCore::create(std::move(params));
    if (!core) {
      ADD_FAILURE() << to_string(core.error());
      return nullptr;
    }
    peered->core_ = std::move(*core);
    if (!peered->pump_until([&](ConnCore& c) { return c.handshake_completed(); })) {
      ADD_FAILURE() << "no handshake";
      return nullptr;
    }
    return peered;
  }
  ~PeeredCore() {
    if (fd_ >= 0) ::close(fd_);
  }

  ConnCore& core() { return *core_; }
  Timestamp now() const {
    auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<Timestamp>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()) +
           skew_;
  }
  // Time passes with nothing sent or received.
  void pass(Timestamp ns) { skew_ += ns; }
  // Sends a packet the test had the core write.
  void send(std::span<const uint8_t> packet) { (void)::send(fd_, packet.data(), packet.size(), 0); }

  // Sends, receives and runs deadlines until done(core) holds (true) or
  // `limit_ns` passes (false). Counts the packets the core took.
  bool pump_until(const std::function<bool(ConnCore&)>& done,
                  Timestamp limit_ns = 5 * kNanosPerSecond) {
    std::array<uint8_t, 2048> packet;
    const Timestamp give_up = now() + limit_ns;
    while (!done(*core_)) {
      if (core_->error() || now() > give_up) return false;
      if (core_->expiry() <= now()) core_->handle_expiry(now());
      while (size_t n = core_->write_packet(packet, now())) {
        (void)::send(fd_, packet.data(), n, 0);
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 5) <= 0) continue;
      ssize_t got;
      while ((got = ::recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT)) > 0) {
        core_->receive(std::span(packet.data(), static_cast<size_t>(got)), now());
        ++received_;
      }
    }
    return true;
  }
  uint64_t received() const { return received_; }

 private:
  PeeredCore() = default;
  int fd_ = -1;
  Timestamp skew_ = 0;
  std::unique_ptr<ConnCore> core_;
  uint64_t received_ = 0;
};

// One byte out on a stream the server echoes and its echo back: at least
// one packet received from the peer.
void exchange(PeeredCore& peered, int64_t stream) {
  const uint8_t byte = 0x2a;
  auto written = peered.core().write(stream, {&byte, 1});
  ASSERT_TRUE(written && *written == 1);
  const uint64_t before = peered.received();
  const size_t waiting = peered.core().readable_bytes(stream);
  ASSERT_TRUE(peered.pump_until([&](ConnCore& core) {
    return core.readable_bytes(stream) > waiting && peered.received() > before;
  }));
}

// Port-unreachable reports can be forged by anyone on the path: they end a
// connection only when they come in a row (a packet received resets the
// count) and only once the peer has been quiet for the quiet time, or three
// probe timeouts when that is longer. A genuinely dead port on a quiet
// connection still ends it at the third report.
TEST(ConnCorePeeredTest, PortUnreachableReportsCountOnlyInARowOnAQuietConnection) {
  enum Step { kQuiet, kAlmostQuiet, kReport, kExchange };
  struct Case {
    const char* name;
    // TransportConfig::unreachable_quiet_ns; nullopt: the default, which
    // must keep its floor of a second whatever the probe timeouts are.
    std::optional<Timestamp> quiet_ns;
    std::vector<Step> steps;
    bool ended;
  };
  constexpr Timestamp kQuietNs = 1 * kNanosPerSecond;
  const Case cases[] = {
      {"three in a row on a quiet connection", kQuietNs, {kQuiet, kReport, kReport, kReport}, true},
      {"two are not enough", kQuietNs, {kQuiet, kReport, kReport}, false},
      {"a received packet resets the count",
       kQuietNs,
       {kQuiet, kReport, kReport, kExchange, kQuiet, kReport, kReport},
       false},
      {"interleaved with packets, many",
       kQuietNs,
       {kQuiet, kReport, kExchange, kQuiet, kReport, kReport, kExchange, kQuiet, kReport},
       false},
      {"just short of the quiet time", kQuietNs, {kAlmostQuiet, kReport, kReport, kReport}, false},
      {"just short of the default quiet time",
       std::nullopt,
       {kAlmostQuiet, kReport, kReport, kReport},
       false},
      {"past the default quiet time", std::nullopt, {kQuiet, kReport, kReport, kReport}, true},
      {"right after a packet, within three probe timeouts",
       0,
       {kExchange, kReport, kReport, kReport, kReport},
       false},
      {"three probe timeouts after a packet",
       0,
       {kExchange, kQuiet, kReport, kReport, kReport},
       true},
  };
  auto server = testing::TestServer::start({});
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportConfig transport;
    if (c.quiet_ns) transport.unreachable_quiet_ns = *c.quiet_ns;
    auto peered = PeeredCore::connect(server->port(), transport);
    ASSERT_TRUE(peered);
    auto stream = peered->core().open_stream(StreamKind::kBidi);
    ASSERT_TRUE(stream && *stream);
    // The last packet of the handshake's aftermath is in.
    exchange(*peered, **stream);
    for (Step step : c.steps) {
      switch (step) {
        case kQuiet:
          // Longer than the quiet time and than three probe timeouts on
          // loopback (some 30 ms each, most of it the peer's ACK delay).
          peered->pass(kQuietNs + 100 * kNanosPerMilli);
          break;
        case kAlmostQuiet:
          peered->pass(kQuietNs - 100 * kNanosPerMilli);
          break;
        case kReport:
          peered->core().port_unreachable(peered->now());
          break;
        case kExchange:
          exchange(*peered, **stream);
          break;
      }
    }
    EXPECT_EQ(peered->core().error().has_value(), c.ended);
    if (c.ended && peered->core().error()) {
      EXPECT_EQ(peered->core().error()->kind, ConnectionError::Kind::kPortUnreachable);
    }
  }
}

// With nothing to send, a connection at the default transport settings (a
// room's) writes one packet, its keep-alive, every five seconds, none
// between; the peer answers each. More often costs the peers for nothing;
// less often leaves a lost keep-alive close to the liveness limit.
TEST(ConnCorePeeredTest, AQuietConnectionSendsItsKeepAliveEveryFiveSeconds) {
  constexpr Timestamp kKeepAliveNs = 5 * kNanosPerSecond;
  constexpr Timestamp kStepNs = 10 * kNanosPerMilli;
  constexpr Timestamp kSettleNs = 200 * kNanosPerMilli;
  ASSERT_EQ(TransportConfig{}.keep_alive_ns, kKeepAliveNs);
  auto server = testing::TestServer::start({});
  ASSERT_TRUE(server);
  auto peered = PeeredCore::connect(server->port(), TransportConfig{});
  ASSERT_TRUE(peered);
  auto stream = peered->core().open_stream(StreamKind::kBidi);
  ASSERT_TRUE(stream && *stream);
  exchange(*peered, **stream);
  std::array<uint8_t, 2048> packet;
  std::optional<Timestamp> last_sent;  // the keep-alive before
  Timestamp answered_ns = 0;           // how long its answer took, real time
  for (int keep_alive = 0; keep_alive < 3; ++keep_alive) {
    SCOPED_TRACE(keep_alive);
    // What is left to acknowledge goes out (real time, so that the peer
    // answers); the connection is quiet from here on.
    peered->pump_until([](ConnCore&) { return false; }, kSettleNs);
    // Time passes without a packet until the core writes one.
    const Timestamp quiet_since = peered->now();
    Timestamp sent = 0;
    while (sent == 0) {
      ASSERT_LT(peered->now() - quiet_since, 2 * kKeepAliveNs);
      peered->pass(kStepNs);
      ConnCore& core = peered->core();
      if (core.expiry() <= peered->now()) core.handle_expiry(peered->now());
      if (size_t n = core.write_packet(packet, peered->now())) {
        sent = peered->now();
        peered->send({packet.data(), n});
      }
    }
    ASSERT_FALSE(peered->core().error());
    if (last_sent) {
      // Counted from the keep-alive before, or from its answer.
      EXPECT_GE(sent - *last_sent, kKeepAliveNs - kStepNs);
      EXPECT_LE(sent - *last_sent, kKeepAliveNs + answered_ns + kSettleNs + kStepNs);
    }
    last_sent = sent;
    const uint64_t received = peered->received();
    ASSERT_TRUE(peered->pump_until([&](ConnCore&) { return peered->received() > received; }));
    answered_ns = peered->now() - sent;
  }
}

// Received data holds the connection window until the application reads
// it, or lets it go unread (a stop or release of ours); its arrival alone
// opens nothing, and neither does a reset of the peer's, since the bytes
// before it stay readable. With no unidirectional streams the connection
// window is four bidirectional windows: four streams with a full window
// unread fill it, and a fifth gets nothing until they let go.
TEST(ConnCorePeeredTest, TheConnectionWindowMovesOnlyAsReceivedDataIsReadOrDropped) {
  enum class LetGo { kRead, kStop, kRelease };
  struct Case {
    const char* name;
    bool peer_reset;  // the peer resets the streams first
    LetGo let_go;
  };
  const Case cases[] = {
      {"read", false, LetGo::kRead},
      {"stopped", false, LetGo::kStop},
      {"reset by the peer, then read", true, LetGo::kRead},
      {"reset by the peer, then released", true, LetGo::kRelease},
  };
  constexpr size_t kWindow = 32 * 1024;
  auto server = testing::TestServer::start({});
  ASSERT_TRUE(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportConfig transport;
    transport.stream_receive_window = kWindow;
    transport.max_incoming_uni_streams_ceiling = 0;
    ASSERT_EQ(transport.connection_receive_window(), 4 * kWindow);
    auto peered = PeeredCore::connect(server->port(), transport);
    ASSERT_TRUE(peered);
    ConnCore& core = peered->core();
    // The server echoes each stream; more than a window each.
    const std::vector<uint8_t> data(kWindow + 8 * 1024, 0x11);
    int64_t held[4];
    for (int64_t& id : held) {
      auto opened = core.open_stream(StreamKind::kBidi);
      ASSERT_TRUE(opened && *opened);
      id = **opened;
      auto written = core.write(id, data);
      ASSERT_RESULT_OK(written);
      ASSERT_EQ(*written, data.size());
    }
    ASSERT_TRUE(peered->pump_until([&](ConnCore& c) {
      return std::all_of(std::begin(held), std::end(held),
                         [&](int64_t id) { return c.readable_bytes(id) == kWindow; });
    }));
    auto third = core.open_stream(StreamKind::kBidi);
    ASSERT_TRUE(third && *third);
    const std::vector<uint8_t> small(100, 0x22);
    auto written = core.write(**third, small);
    ASSERT_RESULT_OK(written);
    ASSERT_EQ(*written, small.size());
    EXPECT_FALSE(peered->pump_until([&](ConnCore& c) { return c.readable_bytes(**third) > 0; },
                                    300 * kNanosPerMilli));

    if (c.peer_reset) {
      // With our sides finished and acknowledged, ngtcp2 closes the streams
      // as the resets come in, with their bytes still unread.
      for (int64_t id : held) ASSERT_TRUE(core.finish(id));
      ASSERT_TRUE(peered->pump_until([&](ConnCore& c) {
        return std::all_of(std::begin(held), std::end(held), [&](int64_t id) {
          auto progress = c.send_progress(id);
          if (!progress) {
            ADD_FAILURE() << "error: " << varn::testing::error_text_of(progress);
            return true;  // failed already: no use waiting
          }
          return progress->all_acknowledged;
        });
      }));
      for (int64_t id : held) {
        server->command(R"({"cmd": "reset_stream", "stream_id": )" + std::to_string(id) +
                        R"(, "code": 5})");
      }
      EXPECT_FALSE(peered->pump_until([&](ConnCore& c) { return c.readable_bytes(**third) > 0; },
                                      300 * kNanosPerMilli));
    }
    for (int64_t id : held) {
      switch (c.let_go) {
        case LetGo::kRead: {
          std::vector<uint8_t> out(kWindow);
          auto read = core.read(id, out);
          ASSERT_RESULT_OK(read);
          ASSERT_EQ(read->bytes, kWindow);
          if (c.peer_reset) {
            EXPECT_TRUE(peered->pump_until([&](ConnCore& c) {
              auto after = c.read(id, out);
              return !after && after.error().kind == StreamError::Kind::kReset;
            }));
          }
          break;
        }
        case LetGo::kStop:
          core.stop(id, 0);
          break;
        case LetGo::kRelease:
          core.release_send(id);
          core.release_recv(id);
          break;
      }
    }
    EXPECT_TRUE(
        peered->pump_until([&](ConnCore& c) { return c.readable_bytes(**third) == small.size(); }));
  }
}

// A peer's reset ends its stream after the bytes that came before it: they
// stay readable, and only then does a read report the reset, whether the
// reader got to them before the RESET_STREAM arrived or not. A reader that
// stops instead lets them go.
TEST(ConnCorePeeredTest, BytesReceivedBeforeAPeersResetAreReadBeforeTheReset) {
  struct Case {
    const char* name;
    bool stop_first;
  };
  const Case cases[] = {{"read to the reset", false}, {"stopped after the reset", true}};
  // Server streams 1 and 5 carry one byte each ("i") and stay open.
  auto server = testing::TestServer::start({"--idle-streams", "2"});
  ASSERT_TRUE(server);
  auto peered = PeeredCore::connect(server->port(), {});
  ASSERT_TRUE(peered);
  ConnCore& core = peered->core();
  std::vector<int64_t> streams;
  ASSERT_TRUE(peered->pump_until([&](ConnCore& c) {
    while (auto id = c.accept_stream(StreamKind::kBidi)) streams.push_back(*id);
    return streams.size() == 2 && c.readable_bytes(streams[0]) == 1 &&
           c.readable_bytes(streams[1]) == 1;
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int64_t id = streams[i];
    // The stream changes next when the reset arrives: we send nothing on it,
    // so no acknowledgement can come for it.
    (void)core.take_changes();
    server->command(R"({"cmd": "reset_stream", "stream_id": )" + std::to_string(id) +
                    R"(, "code": 5})");
    ASSERT_TRUE(peered->pump_until([&](ConnCore& c) {
      auto changes = c.take_changes();
      return std::ranges::find(changes.streams, id) != changes.streams.end();
    }));
    EXPECT_EQ(core.readable_bytes(id), 1u);

    std::array<uint8_t, 16> out{};
    if (c.stop_first) {
      core.stop(id, 0);
      auto read = core.read(id, out);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, StreamError::Kind::kClosedStream);
      continue;
    }
    auto first = core.read(id, out);
    ASSERT_TRUE(first) << to_string(first.error());
    ASSERT_EQ(first->bytes, 1u);
    EXPECT_EQ(out[0], 'i');
    EXPECT_FALSE(first->fin);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto after = core.read(id, out);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().kind, StreamError::Kind::kReset);
      EXPECT_EQ(after.error().code, 5u);
    }
  }
}

}  // namespace
}  // namespace varn::quic
