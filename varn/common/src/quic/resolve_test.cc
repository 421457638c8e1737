#include "varn/common/src/quic/resolve.h"

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include "varn/common/src/quic/testing/test_server.h"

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
