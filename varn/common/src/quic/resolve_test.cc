#include "varn/common/src/quic/resolve.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "varn/common/src/quic/testing/test_server.h"
#include "varn/common/src/runtime/race.h"

namespace varn::quic {
namespace {

using asio::ip::udp;
using testing::Runtime;
using testing::TestServer;
using namespace std::chrono_literals;

// Addresses named "4a", "6b", ...: family and a tag that survives reordering.
udp::endpoint named(const std::string& name) {
  uint16_t tag = static_cast<uint16_t>(name[1]);
  if (name[0] == '4') return udp::endpoint(asio::ip::make_address("10.0.0.1"), tag);
  return udp::endpoint(asio::ip::make_address("fd00::1"), tag);
}

std::string names(const std::vector<udp::endpoint>& endpoints) {
  std::string out;
  for (const udp::endpoint& e : endpoints) {
    if (!out.empty()) out += ' ';
    out += e.address().is_v4() ? '4' : '6';
    out += static_cast<char>(e.port());
  }
  return out;
}

TEST(ResolveTest, InterleavesFamiliesStartingWithIpv4) {
  struct Case {
    std::vector<std::string> in;
    const char* out;
  } cases[] = {
      {{"6a", "6b", "4a", "4b"}, "4a 6b 4b 6a"},
      {{"6a", "4a", "4b"}, "4a 6a 4b"},
      {{"4a", "4b", "4c", "6a"}, "4a 6a 4c 4b"},
      {{"6a", "6b"}, "6a 6b"},
      {{"4a", "4b"}, "4a 4b"},
      {{"4a", "6a", "4b", "6b"}, "4a 6a 4b 6b"},
      {{"6a"}, "6a"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<udp::endpoint> in;
    for (const std::string& n : c.in) in.push_back(named(n));
    EXPECT_EQ(names(interleave_address_families(in)), c.out);
  }
}

TEST(ResolveTest, LooksUpNumericHostsAndRefusesEmptyRaces) {
  Runtime runtime;
  auto found = runtime.run(lookup_host("127.0.0.1", 4433));
  ASSERT_TRUE(found) << to_string(found.error());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433));

  auto empty = runtime.run(race_endpoints({}, "localhost", {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, ConnectError::Code::kInvalidServerName);
}

// A UDP socket that never answers stands in for an unreachable server.
class SilentPeer {
 public:
  SilentPeer() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

TEST(ResolveTest, TimeLimitCoversAHandshakeThatNeverCompletes) {
  SilentPeer silent;
  Runtime runtime;
  auto started = std::chrono::steady_clock::now();
  auto result = runtime.run(resolve_and_connect("127.0.0.1", silent.endpoint().port(), "localhost",
                                                {.allow_invalid_certificates = true}, 400ms));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ConnectError::Code::kQuicConnection);
  EXPECT_EQ(to_string(result.error()), "timed out");
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 5s);
}

// The kernel's answer is told, not acted on: before the handshake anyone on
// the path could forge it, so the time limit still ends the attempt.
TEST(ResolveTest, APortNothingListensOnIsToldToThePathReports) {
  udp::endpoint closed;
  {
    SilentPeer gone;
    closed = gone.endpoint();
  }
  SilentPeer silent;
  struct Case {
    const char* what;
    udp::endpoint peer;
    bool reported;
  } cases[] = {
      {"a port nothing listens on", closed, true},
      {"a peer that never answers", silent.endpoint(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime runtime;
    auto reports = std::make_shared<PathReports>();
    auto result =
        runtime.run(resolve_and_connect("127.0.0.1", c.peer.port(), "localhost",
                                        {.allow_invalid_certificates = true}, 400ms, {}, reports));
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "timed out");
    EXPECT_EQ(reports->port_unreachable_reported(), c.reported);
  }
}

// Forwards what clients send to `target` and never answers them: the server
// sees each attempt through it, and a handshake through it never completes.
class OneWayRelay {
 public:
  explicit OneWayRelay(udp::endpoint target)
      : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        target_(target),
        thread_([this] { forward(); }) {}
  ~OneWayRelay() {
    stop_ = true;
    thread_.join();
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // How many client sockets sent through the relay so far.
  size_t clients() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

 private:
  void forward() {
    std::vector<uint8_t> packet(65536);
    while (!stop_) {
      pollfd fd{.fd = socket_.native_handle(), .events = POLLIN, .revents = 0};
      if (poll(&fd, 1, 20) != 1) continue;
      udp::endpoint from;
      asio::error_code ec;
      size_t n = socket_.receive_from(asio::buffer(packet), from, 0, ec);
      if (ec || from == target_) continue;
      {
        std::lock_guard lock(mu_);
        clients_.insert(from);
      }
      socket_.send_to(asio::buffer(packet.data(), n), target_, 0, ec);
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint target_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::set<udp::endpoint> clients_;
  std::thread thread_;
};

// However the race ends, an attempt still under way is cancelled and its
// connection closed: the server hears the close of the attempt made through
// the relay well before that attempt's own handshake limit (10 s) or the
// server's idle timeout (60 s) could end it.
TEST(ResolveTest, AnAttemptStillUnderWayWhenTheRaceEndsIsClosed) {
  struct Case {
    const char* name;
    bool with_live_address;
    bool expect_winner;
  } cases[] = {
      {"a later address wins", true, true},
      {"the time limit passes", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = TestServer::start({});
    ASSERT_TRUE(server);
    udp::endpoint live(asio::ip::make_address("127.0.0.1"), server->port());
    OneWayRelay relay(live);
    std::vector<udp::endpoint> addresses{relay.endpoint()};
    if (c.with_live_address) addresses.push_back(live);
    Runtime runtime;
    auto result = runtime.run(runtime::with_time_limit(
        race_endpoints(addresses, "localhost", {.allow_invalid_certificates = true}),
        c.with_live_address ? 20s : 300ms));
    ASSERT_EQ(result && *result, c.expect_winner);
    if (c.expect_winner) {
      EXPECT_EQ((**result)->remote_endpoint(), live);
    }
    EXPECT_EQ(relay.clients(), 1u);
    // The winner, if any, is still held: the one close is the relayed attempt's.
    EXPECT_TRUE(server->wait_event("closed", 5s));
    EXPECT_EQ(server->events("handshake", 200ms).size(), c.expect_winner ? 1u : 0u);
  }
}

// When every attempt fails, the error of the last to fail is the result. A
// broadcast address fails at once (no socket may send there unasked); the
// server's untrusted certificate fails the handshake of an attempt that
// starts a stagger later.
TEST(ResolveTest, TheLastAttemptToFailNamesTheFailure) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  udp::endpoint live(asio::ip::make_address("127.0.0.1"), server->port());
  udp::endpoint broadcast(asio::ip::address_v4::broadcast(), 4433);
  struct Case {
    std::vector<udp::endpoint> addresses;
    ConnectError::Code code;
  } cases[] = {
      {{broadcast}, ConnectError::Code::kIo},
      {{broadcast, live}, ConnectError::Code::kTlsHandshake},
  };
  Runtime runtime;
  for (const Case& c : cases) {
    auto result = runtime.run(race_endpoints(c.addresses, "localhost", {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << to_string(result.error());
  }
}

// A runtime that goes away mid-race destroys the race and its attempts in
// an order of its own; nothing of the race may reach an attempt destroyed
// before it (the sanitizers watch this).
TEST(ResolveTest, ARuntimeGoingAwayMidRaceLeavesNothingBehind) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  OneWayRelay relay(udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  // Attempts seen at the relay before the runtime goes away: none yet, some
  // still waiting for their stagger, or all handshaking.
  for (size_t started : {0u, 1u, 3u}) {
    SCOPED_TRACE(started);
    size_t before = relay.clients();
    {
      Runtime runtime;
      std::vector<udp::endpoint> addresses(3, relay.endpoint());
      asio::co_spawn(
          runtime.io(),
          runtime::with_time_limit(
              race_endpoints(addresses, "localhost", {.allow_invalid_certificates = true}), 20s),
          asio::detached);
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (relay.clients() < before + started && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_GE(relay.clients(), before + started);
    }
  }
}

TEST(ResolveTest, LaterAddressWinsWhenTheFirstNeverAnswers) {
  SilentPeer silent;
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  udp::endpoint live(asio::ip::make_address("127.0.0.1"), server->port());
  Runtime runtime;
  auto started = std::chrono::steady_clock::now();
  auto result = runtime.run(
      race_endpoints({silent.endpoint(), live}, "localhost", {.allow_invalid_certificates = true}));
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_EQ((*result)->remote_endpoint(), live);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Only the winner reached the server's handshake.
  EXPECT_TRUE(server->wait_event("handshake"));
}

TEST(ResolveTest, ResolvesLocalhostAndConnects) {
  auto server = TestServer::start({});
  ASSERT_TRUE(server);
  Runtime runtime;
  auto result = runtime.run(resolve_and_connect("localhost", server->port(), "localhost",
                                                {.allow_invalid_certificates = true}));
  ASSERT_TRUE(result) << to_string(result.error());
  EXPECT_TRUE((*result)->remote_endpoint().address().is_v4());
  EXPECT_EQ((*result)->alpn(), "h3");
}

}  // namespace
}  // namespace varn::quic
