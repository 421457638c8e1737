// RoomSession I/O against the room test server: events from all three inputs at
// once, calls, and reliable-socket writers; and the same happy path through
// aioquic's own HTTP/3 stack.
#include "varn/client_lib/src/session/room_session.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <set>
#include <thread>

#include "varn/base/src/testing/capture_sink.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/client_lib/src/session/reliable_writer.h"
#include "varn/common/src/quic/testing/test_server.h"
#include "varn/common/src/runtime/race.h"
#include "varn/common/src/testing/hex.h"

namespace varn::client {
namespace {

using quic::testing::json_int;
using quic::testing::json_string;
using quic::testing::Runtime;
using quic::testing::TestServer;
using namespace std::chrono_literals;

std::string hex(std::span<const uint8_t> bytes) {
  return testing::to_hex(bytes, "");
}

// {"Room": {"token": "t"}} and the server's {"Ok": {}}.
const std::vector<uint8_t> kRoomHello = {0x81, 0xa4, 'R', 'o', 'o', 'm',  0x81, 0xa5,
                                         't',  'o',  'k', 'e', 'n', 0xa1, 't'};
constexpr size_t kOkAnswerBytes = 5;  // 81 a2 4f 6b 80
// {"Socket": {"address": 258, "priority": -2, "label": 7}}.
constexpr std::string_view kSocketHello =
    "81a6536f636b657483a761646472657373cd0102a87072696f72697479fea56c6162656c07";

// Connects, opens the session and the room stream, exchanges the hello.
asio::awaitable<std::shared_ptr<RoomSession>> open_room(uint16_t port) {
  auto connected = co_await webtransport::open_webtransport_session(
      "https://127.0.0.1:" + std::to_string(port),
      tls::TlsOptions{.allow_invalid_certificates = true});
  if (!connected) co_return nullptr;
  auto room = co_await connected->connection->open_bi();
  if (!room) co_return nullptr;
  std::vector<uint8_t> head = {0x40, 0x41, 0x00};
  head.insert(head.end(), kRoomHello.begin(), kRoomHello.end());
  if (!co_await room->send.write_all(head)) co_return nullptr;
  std::vector<uint8_t> answer;
  while (answer.size() < kOkAnswerBytes) {
    auto chunk = co_await room->recv.read_chunk(4096);
    if (!chunk || !*chunk) co_return nullptr;
    answer.insert(answer.end(), (*chunk)->begin(), (*chunk)->end());
  }
  std::vector<uint8_t> rest(answer.begin() + kOkAnswerBytes, answer.end());
  // Nothing here is delivered to a program: the events never wait for one.
  auto unread_events =
      std::make_shared<UnreadBytes>(kUnreadEventBytes, std::weak_ptr<PoolRuntime>());
  co_return co_await RoomSession::start(std::move(*connected), std::move(*room), std::move(rest),
                                        std::move(unread_events));
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  std::shared_ptr<RoomSession> open(const std::vector<std::string>& args) {
    server_ = TestServer::start_script("room_server.py", args);
    if (!server_) return nullptr;
    auto session = runtime_.run(open_room(server_->port()));
    if (session) {
      EXPECT_TRUE(server_->wait_event("hello"));
    }
    return session;
  }
  void TearDown() override {
    // Sessions and streams are dropped on the connection's executor.
    runtime_.run([&]() -> asio::awaitable<void> {
      session_.reset();
      co_return;
    }());
  }

  Runtime runtime_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<RoomSession> session_;
};

struct Counts {
  std::set<int> datagrams;  // sequence numbers
  int messages = 0;
  int streams = 0;
  std::vector<char> order;  // 'm', 'd', 's'
};

asio::awaitable<bool> collect(RoomSession& session, Counts& counts, int messages, int datagrams,
                              int streams) {
  while (counts.messages < messages || static_cast<int>(counts.datagrams.size()) < datagrams ||
         counts.streams < streams) {
    auto event = co_await session.next_event();
    if (!event) co_return false;
    if (auto* message = std::get_if<SessionMessage>(&*event)) {
      EXPECT_EQ(hex(message->bytes), "81a54576656e7401");  // {"Event": 1}
      counts.messages++;
      counts.order.push_back('m');
    } else if (auto* datagram = std::get_if<SessionDatagram>(&*event)) {
      EXPECT_EQ(datagram->bytes.size(), 3u);
      if (datagram->bytes.size() == 3)
        counts.datagrams.insert(datagram->bytes[1] * 256 + datagram->bytes[2]);
      counts.order.push_back('d');
    } else {
      auto& stream = std::get<AcceptedSocketStream>(*event);
      EXPECT_EQ(stream.hello, (HelloSocket{SocketAddress{258}, -2, 7}));
      counts.streams++;
      counts.order.push_back('s');
    }
  }
  co_return true;
}

TEST_F(SessionTest, AllThreeInputsFlowAtOnceAndNoDatagramIsLost) {
  session_ = open({});
  ASSERT_TRUE(session_);
  constexpr int kEach = 60;
  constexpr int kStreams = 6;
  // Everything is queued at the client before it starts taking events.
  for (int i = 0; i < kEach; ++i) {
    char seq[5];
    std::snprintf(seq, sizeof seq, "%04x", i);
    server_->command(R"({"cmd": "event", "hex": "81a54576656e7401"})");
    server_->command(std::string(R"({"cmd": "datagram", "hex": "00)") + seq + "\"}");
    if (i % (kEach / kStreams) == 0) {
      server_->command("{\"cmd\": \"open_socket\", \"hello\": \"" + std::string(kSocketHello) +
                       "\"}");
    }
  }
  std::this_thread::sleep_for(500ms);
  Counts counts;
  ASSERT_TRUE(runtime_.run(collect(*session_, counts, kEach, kEach, kStreams)));
  EXPECT_EQ(counts.datagrams.size(), static_cast<size_t>(kEach));
  // Fair taking: within the first 30 events every kind shows up.
  std::string first(counts.order.begin(), counts.order.begin() + 30);
  EXPECT_NE(first.find('m'), std::string::npos) << first;
  EXPECT_NE(first.find('d'), std::string::npos) << first;
  EXPECT_NE(first.find('s'), std::string::npos) << first;
}

// A busy input cannot starve another: with a burst of datagrams queued
// ahead of them, the room stream's values still come early, each behind at
// most the few datagrams an input may hold.
TEST_F(SessionTest, ABurstOfDatagramsCannotStarveTheRoomStream) {
  session_ = open({});
  ASSERT_TRUE(session_);
  constexpr int kDatagrams = 300;
  constexpr int kMessages = 3;
  server_->command(R"({"cmd": "datagram", "hex": "000001", "count": )" +
                   std::to_string(kDatagrams) + "}");
  for (int i = 0; i < kMessages; ++i) {
    server_->command(R"({"cmd": "event", "hex": "81a54576656e7401"})");
  }
  std::this_thread::sleep_for(500ms);
  Counts counts;
  ASSERT_TRUE(runtime_.run(collect(*session_, counts, kMessages, 1, 0)));
  // The datagrams all carry sequence number 1; the order tells where the
  // values came.
  ASSERT_EQ(counts.messages, kMessages);
  EXPECT_LE(counts.order.size(), 60u) << std::string(counts.order.begin(), counts.order.end());
}

// The transport hands on any stream with a whole first value; the session
// reads it as a socket hello and drops a stream whose hello is none, going
// on with the next.
TEST_F(SessionTest, StreamWhoseHelloIsNoSocketHelloIsDropped) {
  session_ = open({});
  ASSERT_TRUE(session_);
  server_->command(R"({"cmd": "open_socket", "hello": "c0"})");
  server_->command("{\"cmd\": \"open_socket\", \"hello\": \"" + std::string(kSocketHello) + "\"}");
  server_->command(R"({"cmd": "event", "hex": "81a54576656e7401"})");
  Counts counts;
  ASSERT_TRUE(runtime_.run(collect(*session_, counts, 1, 0, 1)));
  EXPECT_EQ(counts.streams, 1);
}

// However many such streams the server opens, the line about them comes
// about once a second at most, and the next one after a pause says how many
// were held back.
TEST_F(SessionTest, StreamsWithoutASocketHelloAreWarnedOfAtMostOnceASecond) {
  constexpr std::string_view kEvent = "webtransport.uni_stream_hello_failed";
  auto sink = std::make_shared<testing::CaptureSink>();
  log::set_sink(sink, log::Level::kWarn);
  session_ = open({});
  ASSERT_TRUE(session_);
  // The session takes its inputs only for a consumer; this one ends with
  // the connection.
  auto consumed = asio::co_spawn(
      runtime_.io(),
      [session = session_]() -> asio::awaitable<void> {
        while (co_await session->next_event()) {
        }
      },
      asio::use_future);
  // A dropped stream is stopped: once the server sees that, the line about
  // it is written or held back.
  auto provoke = [&](int count) {
    std::multiset<int64_t> waiting;
    for (int i = 0; i < count; ++i) {
      server_->command(R"({"cmd": "open_socket", "hello": "c0"})");  // nil: a whole value
      auto opened = server_->wait_event("opened");
      ASSERT_TRUE(opened);
      waiting.insert(json_int(*opened, "stream_id").value_or(-1));
    }
    while (!waiting.empty()) {
      auto stopped = server_->wait_event("stop_sending");
      ASSERT_TRUE(stopped) << waiting.size() << " not stopped";
      auto found = waiting.find(json_int(*stopped, "stream_id").value_or(-2));
      if (found != waiting.end()) waiting.erase(found);
    }
  };
  constexpr int kFlood = 12;
  log::RateLimit::advance_clock_for_testing(log::RateLimit::kDefaultInterval);
  const auto started = std::chrono::steady_clock::now();
  provoke(kFlood);
  const auto took = std::chrono::steady_clock::now() - started;
  const size_t during = sink->held_back(kEvent).size();
  EXPECT_LE(during, std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1);

  // A second later (on the limiters' clock) the next line is written.
  log::RateLimit::advance_clock_for_testing(log::RateLimit::kDefaultInterval);
  provoke(1);
  auto lines = sink->held_back(kEvent);
  ASSERT_EQ(lines.size(), during + 1);
  EXPECT_GE(lines.back(), kFlood - during);
  log::set_sink(nullptr, log::Level::kWarn);
  server_->command(R"({"cmd": "close", "code": 0, "reason": "bye"})");
  EXPECT_EQ(consumed.wait_for(10s), std::future_status::ready);
}

asio::awaitable<bool> ends(RoomSession& session) {
  while (auto event = co_await session.next_event()) {
  }
  co_return true;
}

TEST_F(SessionTest, EventsEnd) {
  struct Case {
    std::string name;
    std::string command;
    std::string stream_error;  // room_stream_error()'s text, "" for none
  };
  // The room stream is the client's second bidirectional stream, id 4.
  const Case cases[] = {
      {"room stream finished", R"({"cmd": "room_fin"})", ""},
      {"room stream ends inside a value", R"({"cmd": "event", "hex": "92", "fin": true})", ""},
      {"room stream carries no MessagePack", R"({"cmd": "event", "hex": "c1"})", ""},
      {"stream of session 1",
       "{\"cmd\": \"open_socket\", \"session_id\": 1, \"hello\": \"" + std::string(kSocketHello) +
           "\"}",
       ""},
      {"connection closed", R"({"cmd": "close", "code": 0, "reason": "bye"})", ""},
      // Without a call written after it, and with the server still sending.
      {"room stream stopped", R"({"cmd": "stop_stream", "stream_id": 4, "code": 268})",
       "sending stopped by peer: error 268"},
      {"room stream reset", R"({"cmd": "reset_stream", "stream_id": 4, "code": 269})",
       "stream reset by peer: error 269"},
  };
  for (const Case& c : cases) {
    session_ = open({});
    ASSERT_TRUE(session_) << c.name;
    server_->command(c.command);
    EXPECT_TRUE(runtime_.run(ends(*session_))) << c.name;
    EXPECT_FALSE(runtime_.run(session_->next_event())) << c.name;  // and stays ended
    auto stream_error = session_->room_stream_error();
    EXPECT_EQ(stream_error ? quic::to_string(*stream_error) : "", c.stream_error) << c.name;
    TearDown();
  }
}

// The session's owner may keep it a while after its events ended; a
// datagram or a peer stream arriving then is dropped with the session.
TEST_F(SessionTest, InputsArrivingAfterTheEndAreDropped) {
  const std::string socket =
      "{\"cmd\": \"open_socket\", \"hello\": \"" + std::string(kSocketHello) + "\"}";
  const std::pair<std::string, std::string> cases[] = {
      {"room stream finished", R"({"cmd": "room_fin"})"},
      {"stream of session 1", "{\"cmd\": \"open_socket\", \"session_id\": 1, \"hello\": \"" +
                                  std::string(kSocketHello) + "\"}"},
  };
  for (const auto& [name, command] : cases) {
    session_ = open({});
    ASSERT_TRUE(session_) << name;
    server_->command(command);
    EXPECT_TRUE(runtime_.run(ends(*session_))) << name;
    server_->command(R"({"cmd": "datagram", "hex": "000001"})");
    server_->command(socket);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(runtime_.run(session_->next_event())) << name;
    TearDown();
  }
}

// A wait for events given up by a time limit unwinds after its caller moved
// on; the caller may drop the session right away.
TEST_F(SessionTest, AbandonedWaitOutlivesItsSession) {
  session_ = open({});
  ASSERT_TRUE(session_);
  runtime_.run([&]() -> asio::awaitable<void> {
    auto event = co_await runtime::with_time_limit(session_->next_event(), 100ms);
    EXPECT_FALSE(event);
    session_.reset();
    asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
    co_await settle.async_wait(asio::use_awaitable);
  }());
}

Call call_from(std::string_view text) {
  auto call = parse_call_json(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(call) << text;
  return call ? *call : Call{};
}

TEST_F(SessionTest, AbandonedSendOutlivesItsSession) {
  session_ = open({});
  ASSERT_TRUE(session_);
  // Larger than the connection's send window, while the server stalls: the
  // send waits for credit that cannot come before the time limit, however
  // fast the machine.
  Call large =
      call_from("{\"SendMessage\": {\"message\": \"" + std::string(12'000'000, 'z') + "\"}}");
  server_->command(R"({"cmd": "stall", "ms": 1000})");
  ASSERT_TRUE(server_->wait_event("stalling"));
  runtime_.run([&]() -> asio::awaitable<void> {
    auto sent = co_await runtime::with_time_limit(session_->send_call(large), 100ms);
    EXPECT_FALSE(sent);
    session_.reset();
    asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
    co_await settle.async_wait(asio::use_awaitable);
  }());
}

TEST_F(SessionTest, CallsArriveWholeAndInOrder) {
  session_ = open({});
  ASSERT_TRUE(session_);
  // Concurrent senders: a call larger than the write buffer among small ones
  // still goes out whole, and all go out in the order they were sent.
  std::vector<Call> calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(call_from("{\"Ping\": {\"id\": " + std::to_string(i) + "}}"));
  calls.insert(calls.begin() + 2,
               call_from("{\"SendMessage\": {\"message\": \"" + std::string(10000, 'z') + "\"}}"));
  auto sent = runtime_.run([&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    int ok = 0;
    int done = 0;
    for (const Call& call : calls) {
      asio::co_spawn(
          executor,
          [&, c = &call]() -> asio::awaitable<void> {
            if (co_await session_->send_call(*c)) ok++;
            done++;
          },
          asio::detached);
    }
    asio::steady_timer timer(executor);
    while (done < static_cast<int>(calls.size())) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return ok;
  }());
  EXPECT_EQ(sent, 6);
  auto received = server_->events("call", 1s);
  ASSERT_EQ(received.size(), 6u);
  EXPECT_NE(received[0].find("{\"Ping\": {\"id\": 0}}"), std::string::npos) << received[0];
  EXPECT_NE(received[1].find("{\"Ping\": {\"id\": 1}}"), std::string::npos) << received[1];
  EXPECT_NE(received[2].find("\"message\": \"" + std::string(10000, 'z') + "\""),
            std::string::npos);
  EXPECT_NE(received[5].find("{\"Ping\": {\"id\": 4}}"), std::string::npos) << received[5];
}

struct Writer {
  runtime::WatchSender<std::optional<SocketTarget>> cell;
  runtime::Sender<std::vector<uint8_t>> sender;
  std::shared_ptr<std::atomic<uint64_t>> pending = std::make_shared<std::atomic<uint64_t>>(0);

  bool send(std::vector<uint8_t> message) {
    *pending += message.size();
    if (sender.send(message)) return true;
    *pending -= message.size();
    return false;
  }
};

Writer start_writer(Runtime& rt) {
  auto [cell_tx, cell_rx] = runtime::make_watch<std::optional<SocketTarget>>(std::nullopt);
  auto [tx, rx] = runtime::make_channel<std::vector<uint8_t>>();
  Writer writer{std::move(cell_tx), std::move(tx)};
  ReliableWriterIo io{std::move(cell_rx), std::move(rx), writer.pending,
                      testing::from_hex(kSocketHello), 5};
  asio::co_spawn(rt.io(), run_reliable_writer(std::move(io)), asio::detached);
  return writer;
}

std::string socket_stream_bytes(TestServer& server, std::chrono::milliseconds settle) {
  // The socket's stream is the client's second unidirectional stream (after
  // the control stream, id 2): id 6.
  std::string all;
  for (const std::string& line : server.events("uni_data", settle)) {
    if (json_int(line, "stream_id") == 6) all += json_string(line, "data").value_or("");
  }
  return all;
}

TEST_F(SessionTest, ReliableWriterFramesMessagesAfterTheHello) {
  session_ = open({});
  ASSERT_TRUE(session_);
  Writer writer = start_writer(runtime_);
  // Sent before the session is known: kept, then written first, in order.
  ASSERT_TRUE(writer.send({'a', 'b'}));
  ASSERT_TRUE(writer.send({}));
  std::vector<uint8_t> large(10000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  writer.cell.send(SocketTarget{session_->connection(), session_->session_id()});
  ASSERT_TRUE(writer.send(large));
  ASSERT_TRUE(writer.send({'z'}));

  std::string expected =
      "405400" + std::string(kSocketHello) + "026162" + "00" + "cd2710" + hex(large) + "017a";
  std::string got;
  for (int i = 0; i < 20 && got.size() < expected.size(); ++i)
    got += socket_stream_bytes(*server_, 200ms);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(writer.pending->load(), 0u);
}

// A session with a socket writer whose stream the server has already seen.
class SocketWriterTest : public SessionTest {
 protected:
  // Leaves session_ null when the session could not be made.
  Writer open_with_socket_stream() {
    session_ = open({});
    Writer writer = start_writer(runtime_);
    if (!session_) return writer;
    writer.cell.send(SocketTarget{session_->connection(), session_->session_id()});
    EXPECT_TRUE(writer.send({'a'}));
    EXPECT_FALSE(socket_stream_bytes(*server_, 500ms).empty());
    return writer;
  }
};

// The writer has nothing to write when the stop comes: the stop alone ends
// it, so the first send after it fails instead of being taken and lost.
TEST_F(SocketWriterTest, ServerStoppingAnIdleSocketStreamClosesTheSocketAtOnce) {
  Writer writer = open_with_socket_stream();
  ASSERT_TRUE(session_);
  server_->command(R"({"cmd": "stop_stream", "stream_id": 6, "code": 7})");
  for (int i = 0; i < 500 && !writer.sender.is_closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(writer.sender.is_closed());
  EXPECT_FALSE(writer.send({'b'}));
  EXPECT_EQ(writer.pending->load(), 0u);
}

// A socket whose connection ended refuses further sends at once: its writer
// does not wait for the next message to find out, holding the connection.
TEST_F(SocketWriterTest, ConnectionEndEndsAnIdleSocketWriter) {
  Writer writer = open_with_socket_stream();
  ASSERT_TRUE(session_);
  server_->command(R"({"cmd": "close", "code": 0, "reason": "bye"})");
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = writer.sender.is_closed();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(writer.pending->load(), 0u);
}

TEST_F(SessionTest, InteropWithAioquicHttp3) {
  session_ = open({"--interop", "--echo-datagrams"});
  ASSERT_TRUE(session_);
  // Datagrams both ways: ours echoed by the server's own HTTP/3 layer.
  ASSERT_TRUE(session_->connection()->send_datagram(std::vector<uint8_t>{0x00, 0x12, 0x34}));
  // Events and sockets from the server.
  server_->command(R"({"cmd": "event", "hex": "81a54576656e7401"})");
  server_->command("{\"cmd\": \"open_socket\", \"hello\": \"" + std::string(kSocketHello) + "\"}");
  Counts counts;
  ASSERT_TRUE(runtime_.run(collect(*session_, counts, 1, 1, 1)));
  EXPECT_EQ(counts.datagrams, std::set<int>{0x1234});
  // A call, and a socket stream of ours.
  EXPECT_TRUE(runtime_.run(session_->send_call(PingCall{7})));
  auto call = server_->wait_event("call");
  ASSERT_TRUE(call);
  EXPECT_NE(call->find("{\"Ping\": {\"id\": 7}}"), std::string::npos) << *call;
  Writer writer = start_writer(runtime_);
  writer.cell.send(SocketTarget{session_->connection(), session_->session_id()});
  ASSERT_TRUE(writer.send({'h', 'i'}));
  std::string data;
  for (const std::string& line : server_->events("uni_data", 1s)) {
    EXPECT_EQ(json_int(line, "session_id"), 0);
    data += json_string(line, "data").value_or("");
  }
  EXPECT_EQ(data, std::string(kSocketHello) + "026869");
}

}  // namespace
}  // namespace varn::client
