// Rooms against the aioquic room server on loopback: joining, events,
// calls, reconnects, giving up, closing and the pool's shutdown.
#include "varn/client_lib/src/worker/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/log.h"
#include "varn/base/src/testing/capture_sink.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/client_lib/src/room/testing/recording_handler.h"
#include "varn/client_lib/src/worker/datagrams.h"
#include "varn/client_lib/src/worker/spawn_room.h"
#include "varn/common/src/base64.h"
#include "varn/common/src/http/testing/test_server.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/quic/testing/test_server.h"
#include "varn/common/src/testing/hex.h"

namespace varn::client {
namespace {

using namespace std::chrono_literals;
using quic::testing::json_int;
using quic::testing::json_string;
using quic::testing::TestServer;
using testing::RecordingHandler;
using testing::sfu_token;
using varn::testing::error_of;

// {"PeerLeft": {"peer_id": 4}}
constexpr char kPeerLeft[] = "81a8506565724c65667481a7706565725f696404";
// {"Joined": {"own_peer_id": 5, "room_id": "r1", "customer": "c"}}
constexpr char kJoined[] =
    "81a64a6f696e656483ab6f776e5f706565725f696405a7726f6f6d5f6964a27231a8637573746f6d6572a163";

std::string event_command(std::string_view hex) {
  return R"({"cmd": "event", "hex": ")" + std::string(hex) + R"("})";
}

std::string reconnect_token_event(const std::string& token) {
  std::vector<uint8_t> bytes;
  msgpack::MsgpackWriter writer(bytes);
  writer.write_map_header(1);
  writer.write_str("NewReconnectToken");
  writer.write_map_header(1);
  writer.write_str("token");
  writer.write_str(token);
  return event_command(varn::testing::to_hex(bytes, ""));
}

StatusChanged joining(std::string message) {
  return {RoomStatus::kJoining, std::move(message)};
}
StatusChanged joined() {
  return {RoomStatus::kJoined, ""};
}
StatusChanged closed(std::string message) {
  return {RoomStatus::kClosed, std::move(message)};
}

// What a filter saw of the worker's connections, in order: "begins", "user
// data" (a hello or a ChangeSelf), "ended". Written on the pool thread.
struct FilterLog {
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex);
    return steps_;
  }

  std::mutex mutex;
  std::vector<std::string> steps_;
  // The first own user data (the first hello) is due again at once, as a
  // password change during the attempt leaves it; the next one clears it.
  bool due_after_hello = false;
  bool due = false;
};

class LoggingFilter final : public RoomFilter {
 public:
  explicit LoggingFilter(std::shared_ptr<FilterLog> log) : log_(std::move(log)) {}

  void connection_begins() override { add("begins"); }
  void connection_ended() override { add("ended"); }
  bool own_user_data_due() const override {
    std::lock_guard lock(log_->mutex);
    return log_->due;
  }
  std::optional<Bytes> outgoing_user_data(const Bytes& user_data) override {
    add("user data");
    std::lock_guard lock(log_->mutex);
    log_->due = std::exchange(log_->due_after_hello, false);
    return user_data;
  }
  std::optional<Bytes> incoming_user_data(uint32_t, Bytes user_data, PeerNews) override {
    return user_data;
  }
  std::optional<Bytes> outgoing_message(Bytes message) override { return message; }
  std::optional<Bytes> incoming_message(uint32_t, Bytes message) override { return message; }
  SealOverhead seal_overhead() const override { return {}; }

 private:
  void add(std::string step) {
    std::lock_guard lock(log_->mutex);
    log_->steps_.push_back(std::move(step));
  }

  std::shared_ptr<FilterLog> log_;
};

class RoomWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pool_) pool_->shutdown();
  }

  bool start_server(const std::vector<std::string>& args = {}) {
    server_ = TestServer::start_script("room_server.py", args);
    return server_ != nullptr;
  }

  HelloRoom hello_for(uint16_t port) {
    HelloRoom hello;
    hello.token = sfu_token(port);
    auto options = json::parse_json(R"({"allow_invalid_certificates": true})");
    if (!options) {
      ADD_FAILURE() << "error: " << varn::testing::error_text_of(options);
      return hello;
    }
    hello.parameters.emplace(std::string(kConnectOptionsKey), *options);
    return hello;
  }

  RoomHandle join(HelloRoom hello, std::optional<http::Url> gateway = std::nullopt,
                  std::unique_ptr<RoomFilter> filter = std::make_unique<PassThroughFilter>()) {
    if (!pool_) {
      auto started = ConnectionPool::start();
      if (!started) {
        ADD_FAILURE() << "error: " << varn::testing::error_text_of(started);
        return nullptr;
      }
      pool_ = *started;
    }
    return spawn_room(pool_, std::move(gateway), std::move(hello), std::move(filter), handler_)
        .room;
  }

  RoomHandle join_and_wait() {
    RoomHandle room = join(hello_for(server_->port()));
    EXPECT_TRUE(handler_->wait_statuses(2));
    return room;
  }

  // A joined room writing a call larger than the connection's send window
  // (10 MB) while the server stalls for a second: the call is still being
  // written when the stall ends.
  RoomHandle join_then_write_a_call_into_a_stall() {
    RoomHandle room = join_and_wait();
    EXPECT_TRUE(server_->wait_event("hello"));
    server_->command(R"({"cmd": "stall", "ms": 1000})");
    EXPECT_TRUE(server_->wait_event("stalling"));
    SendMessageCall large;
    large.message = UserData::binary(Bytes(12'000'000, 'z'));
    room->send_call(large);
    return room;
  }

  // True once the room's worker has let go of the handler.
  bool handler_released() {
    for (int i = 0; i < 400 && handler_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    return handler_.use_count() == 1;
  }

  std::unique_ptr<TestServer> server_;
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(RoomWorkerTest, JoinsDeliversEventsSendsCallsAndCloses) {
  ASSERT_TRUE(start_server());
  HelloRoom hello = hello_for(server_->port());
  hello.channel_masks = {{0, ChannelMask{5}}, {7, ChannelMask{1}}};
  RoomHandle room = join(hello);
  ASSERT_TRUE(handler_->wait_statuses(2));
  auto statuses = handler_->statuses();
  EXPECT_EQ(statuses[0], joining("initial connect"));
  EXPECT_EQ(statuses[1], joined());

  // The hello carries the token and the default mask only; the connect
  // options stay home.
  auto seen = server_->wait_event("hello");
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find(hello.token), std::string::npos);
  EXPECT_NE(seen->find(R"("channel_masks": [[0, 5]])"), std::string::npos) << *seen;
  EXPECT_EQ(seen->find("__internal"), std::string::npos);
  EXPECT_EQ(room->server_address(), "https://127.0.0.1:" + std::to_string(server_->port()) + "/");

  server_->command(event_command(kJoined));
  server_->command(event_command(kPeerLeft));
  ASSERT_TRUE(handler_->wait_message("PeerLeft"));
  auto events = handler_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(testing::event_json(std::get<ServerMessage>(events[2])),
            R"({"Joined":{"own_peer_id":5,"room_id":"r1","customer":"c"}})");
  EXPECT_EQ(testing::event_json(std::get<ServerMessage>(events[3])),
            R"({"PeerLeft":{"peer_id":4}})");
  EXPECT_EQ(room->own_peer_id(), 5u);
  {
    auto lock = room->lock_join_data();
    EXPECT_EQ(room->join_data().room_id, "r1");
  }

  room->send_call(PingCall{7});
  auto call = server_->wait_event("call");
  ASSERT_TRUE(call);
  EXPECT_NE(call->find(R"({"Ping": {"id": 7}})"), std::string::npos) << *call;

  EXPECT_FALSE(room->is_closed());
  room->close();
  ASSERT_TRUE(handler_->wait_statuses(3));
  EXPECT_EQ(handler_->statuses()[2], closed("room closed by user request"));
  EXPECT_TRUE(room->is_closed());
  EXPECT_TRUE(handler_released());
  EXPECT_TRUE(server_->wait_event("closed"));
  EXPECT_EQ(pool_->table_size(), 0u);
  EXPECT_EQ(room->own_peer_id(), std::nullopt);
}

// The server echoes every datagram. They are sent from this thread while
// the pool thread delivers the echoes; a malformed one among them is
// dropped and the connection stays.
TEST_F(RoomWorkerTest, SendsDatagramsFromAnotherThreadAndDeliversTheEchoes) {
  ASSERT_TRUE(start_server({"--echo-datagrams"}));
  RoomHandle room = join_and_wait();
  // Sender 5, one position: channel 2 at x = 1 unit.
  const std::vector<uint8_t> good = varn::testing::from_hex("00 00 05 91 92 02 10");
  const std::vector<uint8_t> bad = varn::testing::from_hex("00 00 05 90 ff");
  constexpr size_t kCount = 40;
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(send_room_datagram(*room, i == kCount / 2 ? bad : good));
    std::this_thread::sleep_for(1ms);
  }
  auto delivered = [](const std::vector<RoomEvent>& events) {
    std::vector<DatagramReceived> out;
    for (const RoomEvent& event : events) {
      if (const auto* datagram = std::get_if<DatagramReceived>(&event)) out.push_back(*datagram);
    }
    return out;
  };
  ASSERT_TRUE(handler_->wait_until([&](const std::vector<RoomEvent>& events) {
    return delivered(events).size() >= kCount - 1;
  }));
  std::this_thread::sleep_for(50ms);  // nothing more comes
  auto datagrams = delivered(handler_->events());
  ASSERT_EQ(datagrams.size(), kCount - 1);
  for (const DatagramReceived& datagram : datagrams) {
    // Channel 2 lies where this room now stands itself.
    EXPECT_EQ(datagram, (DatagramReceived{5, 0, 0x4, room->id(), good}));
  }
  EXPECT_EQ(handler_->statuses(), (std::vector{joining("initial connect"), joined()}));
  auto lock = room->lock_join_data();
  EXPECT_EQ(room->join_data().positions, (std::vector{Position{{16}, {}, {}, 2}}));
}

// The connection's datagram limit is the room's: one byte past it is
// refused with the limit and leaves no position behind, while a datagram
// at the limit goes whole (the server echoes it back).
TEST_F(RoomWorkerTest, ADatagramPastTheConnectionsLimitIsRefusedWithThatLimit) {
  // Packets as large as the client's, so that the server can echo one at the
  // client's limit.
  ASSERT_TRUE(start_server({"--echo-datagrams", "--max-packet-bytes", "1500"}));
  RoomHandle room = join_and_wait();
  auto connection = room->current_connection()->quic_connection();
  ASSERT_TRUE(connection);
  const std::optional<size_t> limit = connection->max_datagram_size();
  ASSERT_TRUE(limit);
  // An unknown kind from sender 5 at channel 2, x = 1 unit, its body filled up.
  std::vector<uint8_t> datagram = varn::testing::from_hex("00 05 05 91 92 02 10");
  datagram.resize(*limit + 1, 0xab);

  EXPECT_EQ(error_of(send_room_datagram(*room, datagram)), (DatagramTooLarge{*limit + 1, *limit}));
  {
    auto lock = room->lock_join_data();
    EXPECT_TRUE(room->join_data().positions.empty());
  }
  datagram.pop_back();
  ASSERT_TRUE(send_room_datagram(*room, datagram));
  ASSERT_TRUE(handler_->wait_until([](const std::vector<RoomEvent>& events) {
    return !events.empty() && std::get_if<DatagramReceived>(&events.back()) != nullptr;
  }));
  EXPECT_EQ(std::get<DatagramReceived>(handler_->events().back()).bytes, datagram);
  auto lock = room->lock_join_data();
  EXPECT_EQ(room->join_data().positions, (std::vector{Position{{16}, {}, {}, 2}}));
}

// Events are read beside the calls being written: a burst of datagrams
// reaches the handler while a call larger than the connection's send window
// (10 MB) waits. The server stalls while the call starts, so that the
// client's writer waits for acknowledgements and credit from a congestion
// window that the silence shrank, and sends the burst as it wakes: the
// call cannot be whole at the server by the time the burst is delivered,
// however fast the machine.
TEST_F(RoomWorkerTest, DatagramsAreDeliveredWhileALargeCallIsWritten) {
  ASSERT_TRUE(start_server());
  RoomHandle room = join_then_write_a_call_into_a_stall();
  constexpr size_t kBurst = 200;
  server_->command(R"({"cmd": "datagram", "hex": "00000591920210", "count": 200})");
  auto delivered = [](const std::vector<RoomEvent>& events) {
    size_t count = 0;
    for (const RoomEvent& event : events) count += std::holds_alternative<DatagramReceived>(event);
    return count;
  };
  ASSERT_TRUE(handler_->wait_until(
      [&](const std::vector<RoomEvent>& events) { return delivered(events) >= kBurst; }));
  // The call was still being written: the server has not had it whole.
  EXPECT_TRUE(server_->events("call", 0ms).empty());
  EXPECT_EQ(handler_->statuses(), (std::vector{joining("initial connect"), joined()}));
}

// A close queued behind a call that is still being written when the
// connection ends ends the room with the close's reason: no reconnect comes
// between. The server stalls while the call starts and closes the
// connection as it wakes, long before the call can be whole there.
TEST_F(RoomWorkerTest, ConnectionEndingWhileACloseWaitsEndsTheRoom) {
  ASSERT_TRUE(start_server());
  RoomHandle room = join_then_write_a_call_into_a_stall();
  room->close();
  server_->command(R"({"cmd": "close", "code": 0, "reason": "bye"})");
  ASSERT_TRUE(handler_->wait_statuses(3));
  EXPECT_EQ(handler_->statuses(), (std::vector{joining("initial connect"), joined(),
                                               closed("room closed by user request")}));
  EXPECT_TRUE(handler_released());
  // The call was still being written when the connection ended: the server
  // reports the end after every call it read.
  ASSERT_TRUE(server_->wait_event("closed"));
  EXPECT_TRUE(server_->events("call", 0ms).empty());
}

TEST_F(RoomWorkerTest, ReconnectsWithTheNewTokenAfterTheConnectionIsLost) {
  ASSERT_TRUE(start_server());
  RoomHandle room = join_and_wait();
  ASSERT_TRUE(server_->wait_event("hello"));
  server_->command(event_command(kJoined));
  const std::string next_token = sfu_token(server_->port(), "bob");
  server_->command(reconnect_token_event(next_token));
  ASSERT_TRUE(handler_->wait_message("NewReconnectToken"));
  EXPECT_EQ(room->own_peer_id(), 5u);

  server_->command(R"({"cmd": "close", "code": 0, "reason": ""})");
  ASSERT_TRUE(handler_->wait_statuses(4));
  auto statuses = handler_->statuses();
  EXPECT_EQ(statuses[2].status, RoomStatus::kJoining);
  EXPECT_FALSE(statuses[2].message.empty());
  EXPECT_EQ(statuses[3], joined());

  auto second = server_->wait_event("hello");
  ASSERT_TRUE(second);
  EXPECT_NE(second->find(next_token), std::string::npos);
  // The own peer id of the lost connection is forgotten.
  EXPECT_EQ(room->own_peer_id(), std::nullopt);
  // One connection is left in the table: the lost one was taken out.
  EXPECT_EQ(pool_->table_size(), 1u);
}

TEST_F(RoomWorkerTest, RejectedHelloBeforeTheFirstJoinClosesAfterOneAttempt) {
  ASSERT_TRUE(start_server({"--hello-answer", "reject:go away"}));
  RoomHandle room = join(hello_for(server_->port()));
  ASSERT_TRUE(handler_->wait_statuses(2));
  auto statuses = handler_->statuses();
  EXPECT_EQ(statuses[0], joining("initial connect"));
  EXPECT_EQ(statuses[1], closed("open room was rejected: go away"));
  EXPECT_TRUE(handler_released());
  EXPECT_EQ(server_->events("hello", 300ms).size(), 1u);
}

TEST_F(RoomWorkerTest, QuickFailuresBeforeTheFirstJoinGiveUpAfterThreeAttemptsWithBackoff) {
  ASSERT_TRUE(start_server({"--connect-status", "404"}));
  RoomHandle room = join(hello_for(server_->port()));
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(handler_->wait_statuses(4));
  auto took = std::chrono::steady_clock::now() - began;
  auto statuses = handler_->statuses();
  EXPECT_EQ(statuses[0], joining("initial connect"));
  EXPECT_EQ(statuses[1].status, RoomStatus::kJoining);
  EXPECT_EQ(statuses[2].status, RoomStatus::kJoining);
  EXPECT_EQ(statuses[3].status, RoomStatus::kClosed);
  EXPECT_EQ(statuses[1].message, statuses[3].message);
  // Waits of about 0, 0.1 and 0.2 seconds (each at least 0.9 of that).
  EXPECT_GE(took, 270ms);
  EXPECT_EQ(server_->events("connect", 300ms).size(), 3u);
  EXPECT_TRUE(handler_released());
}

// Every attempt is a connection of the filter's, its hello sealed after it
// began: a cipher's fresh key per attempt rests on that order.
TEST_F(RoomWorkerTest, EachAttemptBeginsSealsItsHelloAndEndsOnce) {
  ASSERT_TRUE(start_server({"--connect-status", "404"}));
  auto log = std::make_shared<FilterLog>();
  RoomHandle room =
      join(hello_for(server_->port()), std::nullopt, std::make_unique<LoggingFilter>(log));
  ASSERT_TRUE(handler_->wait_statuses(4));
  EXPECT_EQ(handler_->statuses()[3].status, RoomStatus::kClosed);
  const std::vector<std::string> attempt = {"begins", "user data", "ended"};
  std::vector<std::string> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), attempt.begin(), attempt.end());
  EXPECT_EQ(log->steps(), three);
}

// Own user data the filter still wants sent once the attempt has joined (a
// password change after the hello was sealed) goes out in a ChangeSelf
// before any other call; none goes out when the hello carried it.
TEST_F(RoomWorkerTest, OwnUserDataDueAtTheJoinGoesOutFirst) {
  for (const bool due : {true, false}) {
    SCOPED_TRACE(due);
    ASSERT_TRUE(start_server());
    auto log = std::make_shared<FilterLog>();
    log->due_after_hello = due;
    handler_ = std::make_shared<RecordingHandler>();
    HelloRoom hello = hello_for(server_->port());
    hello.user_data = UserData::binary({0x61, 0x6e, 0x6e});
    RoomHandle room = join(hello, std::nullopt, std::make_unique<LoggingFilter>(log));
    ASSERT_TRUE(handler_->wait_statuses(2));
    room->send_call(PingCall{7});
    auto call = server_->wait_event("call");
    ASSERT_TRUE(call);
    if (due) {
      EXPECT_NE(call->find(R"("ChangeSelf")"), std::string::npos) << *call;
      EXPECT_NE(call->find(R"("user_data": {"bin": "616e6e"})"), std::string::npos) << *call;
      call = server_->wait_event("call");
      ASSERT_TRUE(call);
    }
    EXPECT_NE(call->find(R"({"Ping": {"id": 7}})"), std::string::npos) << *call;

    // The next connection is a connection of its own; its hello is due no more.
    server_->command(R"({"cmd": "close", "code": 0, "reason": ""})");
    ASSERT_TRUE(handler_->wait_statuses(4));
    std::vector<std::string> expected = {"begins", "user data"};
    if (due) expected.push_back("user data");
    expected.insert(expected.end(), {"ended", "begins", "user data"});
    EXPECT_EQ(log->steps(), expected);
    room->close();
    ASSERT_TRUE(handler_->wait_statuses(5));
    EXPECT_EQ(log->steps().back(), "ended");
    pool_->shutdown();
    pool_.reset();
  }
}

TEST_F(RoomWorkerTest, TokenThatCannotGoDirectlyWithoutAGatewayIsRejectedAtOnce) {
  HelloRoom hello;
  hello.token = testing::unsigned_token(R"({"uid":"alice","rid":"room","aud":["gateway"]})");
  RoomHandle room = join(hello);
  ASSERT_TRUE(handler_->wait_statuses(2));
  EXPECT_EQ(handler_->statuses()[1],
            closed("token got rejected: the token is not meant for the room server (its "
                   "audience has no sfu) and the room has no gateway address"));

  auto handler = std::make_shared<RecordingHandler>();
  HelloRoom garbage;
  garbage.token = "not a token";
  RoomHandle other =
      spawn_room(pool_, std::nullopt, garbage, std::make_unique<PassThroughFilter>(), handler).room;
  ASSERT_TRUE(handler->wait_statuses(2));
  EXPECT_EQ(handler->statuses()[1],
            closed("invalid initial token: token is not formatted correctly (a token is three "
                   "base64url parts joined by '.')"));
}

TEST_F(RoomWorkerTest, CloseWhileAnAttemptRunsClosesAtOnce) {
  ASSERT_TRUE(start_server());
  RoomHandle room = join_and_wait();
  // With the server gone every attempt waits for its time limit.
  server_.reset();
  ASSERT_TRUE(handler_->wait_statuses(3));
  std::this_thread::sleep_for(300ms);
  auto began = std::chrono::steady_clock::now();
  room->close();
  ASSERT_TRUE(handler_->wait_until([](const std::vector<RoomEvent>& events) {
    const auto* last = std::get_if<StatusChanged>(&events.back());
    return last && last->status == RoomStatus::kClosed;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(handler_->statuses().back().message, "room closed by user request");
  EXPECT_TRUE(handler_released());
  // The abandoned attempt's entry is gone from the table.
  for (int i = 0; i < 200 && pool_->table_size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool_->table_size(), 0u);
}

TEST_F(RoomWorkerTest, DroppedRoomEndsItsWorkerAndConnection) {
  ASSERT_TRUE(start_server());
  RoomHandle room = join_and_wait();
  room.reset();
  EXPECT_TRUE(handler_released());
  auto closed = server_->wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json_int(*closed, "error_code"), 0);
}

TEST_F(RoomWorkerTest, PoolShutdownClosesConnectionsWithByeAndLetsGoOfHandlers) {
  ASSERT_TRUE(start_server());
  RoomHandle room = join_and_wait();
  pool_->shutdown();
  auto closed = server_->wait_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json_int(*closed, "error_code"), 0);
  EXPECT_EQ(json_string(*closed, "reason"), "bye");
  EXPECT_TRUE(handler_released());
  // The worker may see its connection close ("bye") before the runtime
  // stops and report joining; nothing else is reported, and nothing at all
  // once the runtime has gone.
  auto statuses = handler_->statuses();
  ASSERT_GE(statuses.size(), 2u);
  ASSERT_LE(statuses.size(), 3u);
  if (statuses.size() == 3) {
    EXPECT_EQ(statuses[2].status, RoomStatus::kJoining);
  }
  // Commands to a room whose pool is gone are dropped.
  room->send_call(PingCall{1});
  EXPECT_TRUE(room->is_closed());
}

class GatewayRoomTest : public RoomWorkerTest {
 protected:
  void SetUp() override {
    std::string error;
    gateway_ = http::testing::TestServer::start({}, error);
    ASSERT_TRUE(gateway_) << error;
    log::set_sink(capture_, log::Level::kTrace);
  }
  void TearDown() override {
    log::set_sink(nullptr, log::Level::kWarn);
    RoomWorkerTest::TearDown();
  }

  // A gateway that answers every request with `reply`.
  http::Url gateway_answering(const std::string& reply) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(gateway_->port()) + "/reply/200/" +
        base64::encode_url({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    auto parsed = http::parse_url(url);
    if (!parsed) {
      ADD_FAILURE() << url << ": " << varn::testing::error_text_of(parsed);
      return {};
    }
    return *parsed;
  }

  std::string token_of(RoomShared& room) {
    auto lock = room.lock_join_data();
    return room.join_data().token;
  }

  std::unique_ptr<http::testing::TestServer> gateway_;
  // Every log line, at every level.
  std::shared_ptr<varn::testing::CaptureSink> capture_ =
      std::make_shared<varn::testing::CaptureSink>();
};

TEST_F(GatewayRoomTest, TokensReplaceTheRoomTokenOnceTheyDecodeAndAreNeverLogged) {
  ASSERT_TRUE(start_server());
  HelloRoom hello = hello_for(server_->port());
  const std::string caller =
      testing::unsigned_token(R"({"uid":"alice","rid":"room","aud":"gateway"})");
  hello.token = caller;

  // A token from the gateway that does not decode is not kept.
  RoomHandle refused = join(hello, gateway_answering(R"({"result":{"token":"not-a-token"}})"));
  ASSERT_TRUE(handler_->wait_statuses(2));
  EXPECT_EQ(handler_->statuses()[1],
            closed("gateway returned invalid token: token is not formatted correctly (a token is "
                   "three base64url parts joined by '.')"));
  EXPECT_EQ(token_of(*refused), caller);

  const std::string from_gateway = sfu_token(server_->port(), "from-gateway");
  handler_ = std::make_shared<RecordingHandler>();
  RoomHandle room =
      join(hello, gateway_answering(R"({"result":{"token":")" + from_gateway + R"("}})"));
  ASSERT_TRUE(handler_->wait_statuses(2));
  EXPECT_EQ(handler_->statuses()[1], joined());
  EXPECT_EQ(token_of(*room), from_gateway);
  auto seen = server_->wait_event("hello");
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find(from_gateway), std::string::npos);

  const std::string reconnect = sfu_token(server_->port(), "reconnect");
  server_->command(reconnect_token_event(reconnect));
  ASSERT_TRUE(handler_->wait_message("NewReconnectToken"));
  EXPECT_EQ(token_of(*room), reconnect);

  const auto lines = capture_->lines();
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    for (const std::string* secret : {&caller, &from_gateway, &reconnect}) {
      EXPECT_EQ(line.find(*secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace varn::client
