// The connect task and the connection's stream tasks against the room test
// server (aioquic on loopback), which scripts the server's side byte by byte.
#include "varn/common/src/webtransport/session_connect.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "varn/base/src/log.h"
#include "varn/base/src/testing/capture_sink.h"
#include "varn/common/src/h3/connect_request.h"
#include "varn/common/src/h3/frame.h"
#include "varn/common/src/h3/frame_reader.h"
#include "varn/common/src/quic/testing/test_server.h"
#include "varn/common/src/random.h"
#include "varn/common/src/runtime/race.h"
#include "varn/common/src/testing/hex.h"

namespace varn::webtransport {
namespace {

using quic::testing::json_int;
using quic::testing::json_string;
using quic::testing::Runtime;
using quic::testing::TestServer;
using namespace std::chrono_literals;

using SessionResult = Result<ConnectSessionResult, quic::ConnectError>;

std::string hex(std::span<const uint8_t> bytes) {
  return testing::to_hex(bytes, "");
}

// In an optional: the test runtime hands results over in a future, whose
// value type must be default-constructible.
asio::awaitable<std::optional<SessionResult>> connect_session(uint16_t port,
                                                              std::string address_path) {
  auto config = quic::build_quic_client_config({.allow_invalid_certificates = true});
  if (!config) co_return SessionResult(Fail(config.error()));
  auto connection = co_await quic::Connection::connect(
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), "localhost",
      std::move(*config));
  if (!connection) co_return SessionResult(Fail(connection.error()));
  co_return co_await start_webtransport_session(std::move(*connection), address_path, "UID-1");
}

class SessionConnectTest : public ::testing::Test {
 protected:
  // Starts a room server with `args` and opens a session on it.
  SessionResult open(const std::vector<std::string>& args, std::string address_path = "/") {
    server_ = TestServer::start_script("room_server.py", args);
    if (!server_) return Fail(quic::ConnectError{});
    return std::move(*runtime_.run(connect_session(server_->port(), std::move(address_path))));
  }

  // The code and reason the server saw the connection closed with.
  std::pair<int64_t, std::string> server_close(std::chrono::milliseconds timeout = 5s) {
    auto closed = server_->wait_event("closed", timeout);
    if (!closed) return {-1, ""};
    return {json_int(*closed, "error_code").value_or(-1),
            json_string(*closed, "reason").value_or("")};
  }

  void command(const std::string& line) { server_->command(line); }

  // Everything the client wrote on the server-side view of stream `id`.
  std::string stream_bytes(std::string_view event, int64_t id, std::chrono::milliseconds settle) {
    std::string all;
    for (const std::string& line : server_->events(event, settle)) {
      if (json_int(line, "stream_id") == id) all += json_string(line, "data").value_or("");
    }
    return all;
  }

  Runtime runtime_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(SessionConnectTest, AcceptedSessionSendsExactRequestAndControlStream) {
  auto session = open({}, "/rooms?x=1");
  ASSERT_TRUE(session) << quic::to_string(session.error());
  EXPECT_EQ(session->session_id, 0u);

  auto connect = server_->wait_event("connect");
  ASSERT_TRUE(connect);
  std::string expected_headers =
      "[[\":method\", \"CONNECT\"], [\":scheme\", \"https\"], [\":authority\", \".\"], "
      "[\":path\", \"/rooms?api-version=v2&version=2.1.0&platform=" +
      std::string(h3::build_architecture()) + "-" + std::string(h3::build_operating_system()) +
      "&uid=UID-1\"], [\":protocol\", \"webtransport\"], [\"origin\", \"null\"]]";
  EXPECT_NE(connect->find(expected_headers), std::string::npos) << *connect;

  // Our control stream is the first client unidirectional stream (id 2):
  // exactly the stream type and SETTINGS, and nothing more, ever.
  EXPECT_EQ(stream_bytes("uni_data", 2, 500ms),
            "0004170801330180ffd27701ab60374201c0000000c671706a01");
  EXPECT_FALSE(session->connection->close_reason());
}

TEST_F(SessionConnectTest, RefusedConnectErrors) {
  struct Case {
    std::string status;
    std::string text;
  };
  const Case cases[] = {
      {"404", "\"404\""},  {"501", "server does not support api version"},
      {"none", "\"444\""},  // HEADERS without :status
      {"data", "\"444\""},  // a DATA frame instead of HEADERS
      {"20", "\"20\""},
  };
  for (const Case& c : cases) {
    auto session = open({"--connect-status", c.status});
    ASSERT_FALSE(session) << c.status;
    EXPECT_EQ(session.error().code, quic::ConnectError::Code::kWebTransport) << c.status;
    EXPECT_EQ(quic::to_string(session.error()), c.text) << c.status;
  }
}

TEST_F(SessionConnectTest, ConnectStreamEndingClosesTheConnection) {
  auto session = open({"--connect-fin"});
  ASSERT_TRUE(session) << quic::to_string(session.error());
  auto [code, reason] = server_close();
  EXPECT_EQ(code, 0x100);
  EXPECT_EQ(reason, "webtransport session was closed");
}

TEST_F(SessionConnectTest, ResponseEndingInsideTheFrameIsIncomplete) {
  // A HEADERS frame announcing 9 bytes of which 2 arrive, then the end.
  auto session =
      open({"--connect-status", "raw", "--after-connect-hex", "0109d9c0", "--connect-fin"});
  ASSERT_FALSE(session);
  EXPECT_EQ(quic::to_string(session.error()), "not enough data in buffer");
}

// The room client gives up on an attempt that takes too long. An attempt
// given up while it waits for the response closes its connection at once
// instead of leaving it, held by the connection's tasks, to the idle timeout.
TEST_F(SessionConnectTest, AbandonedAttemptClosesItsConnection) {
  server_ = TestServer::start_script("room_server.py", {"--connect-status", "raw"});
  ASSERT_TRUE(server_);
  auto outcome =
      runtime_.run(runtime::with_time_limit(connect_session(server_->port(), "/"), 1000ms));
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(server_->wait_event("connect", 1s));
  auto [code, reason] = server_close(3s);
  EXPECT_EQ(code, 0x100);
  EXPECT_EQ(reason, "webtransport connect abandoned");
}

// An opened session whose room is never built (its hello refused) is let
// go by dropping the result, which closes the connection at once.
TEST_F(SessionConnectTest, DroppedResultClosesTheConnection) {
  auto session = open({});
  ASSERT_TRUE(session) << quic::to_string(session.error());
  std::optional<ConnectSessionResult> held(std::move(*session));
  runtime_.run([&]() -> asio::awaitable<void> {
    held.reset();
    co_return;
  }());
  EXPECT_EQ(server_close(3s).first, 0);
}

// A response frame above the frame limit closes the connection with 0x107,
// and the attempt's error says so.
TEST_F(SessionConnectTest, OversizedResponseFrameNamesTheClose) {
  // HEADERS announcing 2 MiB.
  auto session = open({"--connect-status", "raw", "--after-connect-hex", "0180200000"});
  ASSERT_FALSE(session);
  EXPECT_EQ(quic::to_string(session.error()), "closed: 0x107 (frame too large)");
  auto [code, reason] = server_close();
  EXPECT_EQ(code, 0x107);
  EXPECT_EQ(reason, "frame too large");
}

// Bytes sent with the response, in the same packet, reach the tail reader,
// which warns and keeps the session.
TEST_F(SessionConnectTest, DataAfterTheResponseIsWarnedAboutAndDiscarded) {
  auto sink = std::make_shared<testing::CaptureSink>();
  log::set_sink(sink, log::Level::kWarn);
  auto session = open({"--after-connect-hex", "0003616263"});
  ASSERT_TRUE(session) << quic::to_string(session.error());
  EXPECT_FALSE(server_->wait_event("closed", 500ms));
  EXPECT_FALSE(session->connection->close_reason());
  log::set_sink(nullptr, log::Level::kWarn);
  EXPECT_EQ(sink->count("webtransport.data_after_session_response"), 1u);
}

// The server's control stream: every violation closes the connection with
// its own code and reason; what is allowed keeps it up.
TEST_F(SessionConnectTest, PeerControlStreamRules) {
  const std::string settings =
      "0801"
      "3301"
      "80ffd27701";
  struct Case {
    std::string name;
    std::string control;
    bool fin;
    int64_t code;  // -1: the connection stays up
    std::string reason;
  };
  const Case cases[] = {
      {"draft datagrams only",
       "000407"
       "3300"
       "80ffd27701",
       false, -1, ""},
      {"no datagrams",
       "000404"
       "0801"
       "3300",
       false, 0x10a, "datagrams must be enabled"},
      {"reserved first",
       "00"
       "2100",
       false, 0x109, "first frame must be a valid settings frame"},
      {"data first",
       "00"
       "0000",
       false, 0x109, "first frame must be a valid settings frame"},
      {"end before settings", "00", true, 0x109, "first frame must be a valid settings frame"},
      {"second settings", "000409" + settings + "0400", false, 0x105,
       "received forbidden frame in control stream"},
      {"unknown frame", "000409" + settings + "0700", false, 0x105,
       "received unknown frame in control stream"},
      {"reserved after settings",
       "000409" + settings +
           "210161"
           "4040026263",
       false, -1, ""},
      {"end after settings", "000409" + settings, true, 0x104, "control stream closed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--control-hex", c.control};
    if (c.fin) args.push_back("--control-fin");
    auto session = open(args);
    // The CONNECT does not wait for the server's SETTINGS, so it may win or
    // lose against the close; what matters is the close.
    auto [code, reason] = server_close(c.code == -1 ? 700ms : 5s);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// The server resetting its control stream reads like its end: with nothing
// buffered after SETTINGS the stream is closed, inside a frame the frame is
// incomplete.
TEST_F(SessionConnectTest, PeerControlStreamReset) {
  const std::string settings =
      "0404"
      "0801"
      "3301";
  struct Case {
    std::string control;
    int64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"00", 0x109, "first frame must be a valid settings frame"},
      {"00" + settings, 0x104, "control stream closed"},
      {"00" + settings + "210501", 0x106, "unexpected error"},
  };
  for (const Case& c : cases) {
    auto session = open({"--control-hex", c.control});
    ASSERT_TRUE(session) << c.control;
    command(R"({"cmd": "reset_stream", "stream_id": 3, "code": 0})");
    auto [code, reason] = server_close();
    EXPECT_EQ(code, c.code) << c.control;
    EXPECT_EQ(reason, c.reason) << c.control;
  }
}

TEST_F(SessionConnectTest, IncomingUniStreamTypes) {
  auto session = open({});
  ASSERT_TRUE(session) << quic::to_string(session.error());
  struct Case {
    std::string name;
    std::string bytes;
    bool fin;
    int64_t stop_code;  // -1: not stopped
  };
  const Case cases[] = {
      {"push", "01", false, 0x103},
      {"reserved type", "21", false, 0x103},
      {"qpack encoder with data", "02aa", false, 0x102},
      {"qpack decoder idle", "03", false, -1},
      {"incomplete type", "40", true, -1},
  };
  for (const Case& c : cases) {
    command("{\"cmd\": \"open_uni_raw\", \"hex\": \"" + c.bytes +
            "\", \"fin\": " + (c.fin ? "true" : "false") + "}");
    auto opened = server_->wait_event("opened");
    ASSERT_TRUE(opened) << c.name;
    int64_t id = json_int(*opened, "stream_id").value_or(-1);
    int64_t stopped = -1;
    for (const std::string& line : server_->events("stop_sending", 400ms)) {
      if (json_int(line, "stream_id") == id) stopped = json_int(line, "error_code").value_or(-2);
    }
    EXPECT_EQ(stopped, c.stop_code) << c.name;
  }
  EXPECT_FALSE(session->connection->close_reason());

  command(R"({"cmd": "open_uni_raw", "hex": "00"})");
  auto [code, reason] = server_close();
  EXPECT_EQ(code, 0x103);
  EXPECT_EQ(reason, "multiple control streams per connection");
}

// Requests the server opens towards the client are answered, never with 200.
TEST_F(SessionConnectTest, IncomingRequestsAreRefused) {
  auto session = open({});
  ASSERT_TRUE(session) << quic::to_string(session.error());
  auto request = [](std::string path, std::string protocol) {
    h3::HeadersFrame frame;
    frame.block.pseudo.method = "CONNECT";
    frame.block.pseudo.scheme = "https";
    frame.block.pseudo.authority = ".";
    frame.block.pseudo.path = std::move(path);
    frame.block.pseudo.protocol = std::move(protocol);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(h3::encode_h3_frame(frame, bytes));
    return hex(bytes);
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;  // empty: no reply
    std::string stop;    // the server's event: "stop_sending" or "stream_reset"
    int64_t code;
  };
  const Case cases[] = {
      {"valid", request("/?api-version=v2", "webtransport"), "421", "stop_sending", 0x100},
      {"websocket", request("/", "websocket"), "421", "stop_sending", 0x100},
      {"v3", request("/?api-version=v3", "webtransport"), "501", "stop_sending", 0x100},
      {"banana", request("/?version=banana", "webtransport"), "400", "stop_sending", 0x100},
      {"data first", "000161", "", "stop_sending", 0x10d},
      {"foreign session",
       "4041"
       "01",
       "", "stream_reset", 0x10b},
  };
  for (const Case& c : cases) {
    command("{\"cmd\": \"open_bidi_raw\", \"hex\": \"" + c.bytes + "\"}");
    auto opened = server_->wait_event("opened");
    ASSERT_TRUE(opened) << c.name;
    int64_t id = json_int(*opened, "stream_id").value_or(-1);
    int64_t code = -1;
    for (const std::string& line : server_->events(c.stop, 500ms)) {
      if (json_int(line, "stream_id") == id) code = json_int(line, "error_code").value_or(-2);
    }
    EXPECT_EQ(code, c.code) << c.name;
    std::string reply = stream_bytes("bidi_data", id, 0ms);
    if (c.status.empty()) {
      EXPECT_EQ(reply, "") << c.name;
      continue;
    }
    h3::FrameReader reader;
    reader.push(testing::from_hex(reply));
    auto frame = reader.read();
    auto* headers = std::get_if<h3::HeadersFrame>(std::get_if<h3::Frame>(&frame));
    ASSERT_TRUE(headers) << c.name << " " << reply;
    EXPECT_EQ(headers->block.pseudo.status, c.status) << c.name;
  }
  EXPECT_FALSE(session->connection->close_reason());
}

asio::awaitable<std::optional<AcceptedUniStream>> next_stream(
    runtime::Receiver<AcceptedUniStream>& streams) {
  co_return co_await streams.async_receive(asio::use_awaitable);
}

// The socket hello {"Socket": {"address": 258, "priority": -2, "label": 7}}.
constexpr std::string_view kSocketHello =
    "81a6536f636b657483a761646472657373cd0102a87072696f72697479fea56c6162656c07";

TEST_F(SessionConnectTest, SocketStreamsQueueWithTheirHelloAndRaiseCredit) {
  auto session = open({});
  ASSERT_TRUE(session) << quic::to_string(session.error());
  // A stream that ends right after its session id never reaches the queue;
  // any whole MessagePack value is a hello here (its reader decodes it).
  command(R"({"cmd": "open_socket", "hello": "", "fin": true})");
  command(R"({"cmd": "open_socket", "hello": "c0"})");
  std::vector<AcceptedUniStream> held;
  for (int i = 0; i < 10; ++i) {
    command("{\"cmd\": \"open_socket\", \"hello\": \"" + std::string(kSocketHello) +
            "\", \"data\": \"0568656c6c6f\"}");
  }
  int socket_hellos = 0;
  int nil_hellos = 0;
  for (int i = 0; i < 11; ++i) {
    auto stream = runtime_.run(next_stream(session->uni_streams));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->session_id, 0u);
    socket_hellos += hex(stream->hello) == kSocketHello;
    nil_hellos += hex(stream->hello) == "c0";
    held.push_back(std::move(*stream));
  }
  EXPECT_EQ(socket_hellos, 10);
  EXPECT_EQ(nil_hellos, 1);
  // Eleven open streams leave nine of the initial twenty: the limit is raised.
  bool raised = false;
  for (const std::string& line : server_->events("max_streams_uni", 1s)) {
    raised = raised || json_int(line, "value").value_or(0) >= 30;
  }
  EXPECT_TRUE(raised);
  // Whatever followed the hello in the same read is kept for the reader.
  std::string data;
  for (auto& stream : held) data += hex(stream.buffered);
  EXPECT_NE(data.find("0568656c6c6f"), std::string::npos);
  runtime_.run([&]() -> asio::awaitable<void> {
    held.clear();  // stream handles are dropped on the connection's executor
    co_return;
  }());
}

// A connection whose incoming streams are accepted under `limits`, with no
// session on it: the server opens streams on command all the same.
struct Accepting {
  std::shared_ptr<quic::Connection> connection;
  runtime::Receiver<AcceptedUniStream> streams;
};

asio::awaitable<std::optional<Accepting>> accept_under(uint16_t port, UniStreamHeadLimits limits) {
  auto config = quic::build_quic_client_config({.allow_invalid_certificates = true});
  if (!config) co_return std::nullopt;
  auto connection = co_await quic::Connection::connect(
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), "localhost",
      std::move(*config));
  if (!connection) co_return std::nullopt;
  auto [sender, receiver] = runtime::make_channel<AcceptedUniStream>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 accept_uni_streams(*connection, make_uni_stream_credit(*connection),
                                    std::move(sender), limits),
                 asio::detached);
  co_return Accepting{std::move(*connection), std::move(receiver)};
}

class UniStreamHeadTest : public SessionConnectTest {
 protected:
  std::optional<Accepting> start(UniStreamHeadLimits limits) {
    server_ = TestServer::start_script("room_server.py", {});
    if (!server_) return std::nullopt;
    return runtime_.run(accept_under(server_->port(), limits));
  }

  // Opens a stream with `hex` on it (never finished); its id.
  int64_t open_raw(const std::string& hex) {
    command("{\"cmd\": \"open_uni_raw\", \"hex\": \"" + hex + "\"}");
    auto opened = server_->wait_event("opened");
    return opened ? json_int(*opened, "stream_id").value_or(-1) : -1;
  }

  // The code the client stopped stream `id` with, waiting up to `settle`;
  // -1 when it did not.
  int64_t stop_code(int64_t id, std::chrono::milliseconds settle) {
    auto deadline = std::chrono::steady_clock::now() + settle;
    do {
      for (const std::string& line : server_->events("stop_sending", 100ms)) {
        if (json_int(line, "stream_id") == id) return json_int(line, "error_code").value_or(-2);
      }
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
  }

  void drop(std::optional<Accepting>& accepting) {
    runtime_.run([&]() -> asio::awaitable<void> {
      accepting.reset();  // stream handles are dropped on the connection's executor
      co_return;
    }());
  }
};

// Streams that stall inside their head hold up no other stream: a socket
// stream opened after them is handed on while they still wait.
TEST_F(UniStreamHeadTest, AStalledStreamHoldsUpOnlyItself) {
  auto accepting = start({.time = 60s});
  ASSERT_TRUE(accepting);
  const std::string stalled[] = {
      "40",    // inside the stream type
      "4054",  // before the session id
      "405400"
      "81a6536f63",  // inside the hello
  };
  std::vector<int64_t> stalled_ids;
  for (const std::string& hex : stalled) stalled_ids.push_back(open_raw(hex));
  open_raw("405400" + std::string(kSocketHello) + "0568656c6c6f");
  auto stream = runtime_.run(
      runtime::with_time_limit(next_stream(accepting->streams), std::chrono::milliseconds(10s)));
  ASSERT_TRUE(stream && *stream);
  EXPECT_EQ(hex((*stream)->hello), kSocketHello);
  for (int64_t id : stalled_ids) EXPECT_EQ(stop_code(id, 0ms), -1) << id;
  runtime_.run([&]() -> asio::awaitable<void> {
    stream->reset();
    co_return;
  }());
  drop(accepting);
}

// A head that does not come whole in time, or a hello past its size or not
// a MessagePack value, has its stream stopped with a code that says why;
// the connection stays up and later socket streams go on.
TEST_F(UniStreamHeadTest, RefusedHeadsAreStoppedWithTheirCode) {
  auto accepting = start({.hello_bytes = 1024, .time = 500ms});
  ASSERT_TRUE(accepting);
  struct Case {
    std::string name;
    std::string hex;
    int64_t code;
  };
  const Case cases[] = {
      {"stalled inside the type", "40", 0x10d},
      {"stalled inside the hello",
       "405400"
       "81a6536f63",
       0x10d},
      {"hello past the cap",
       "405400"
       "c5ffff" +
           std::string(2100, '0'),
       0x107},
      {"hello announced as 4 GiB",
       "405400"
       "c6ffffffff" +
           std::string(2100, '0'),
       0x107},
      {"not MessagePack",
       "405400"
       "c1",
       0x101},
      {"hello of the cap",
       "405400"
       "c503fd" +
           std::string(2 * 1021, '0'),
       -1},
  };
  for (const Case& c : cases) {
    int64_t id = open_raw(c.hex);
    EXPECT_EQ(stop_code(id, c.code == -1 ? 1500ms : 5s), c.code) << c.name;
  }
  EXPECT_FALSE(accepting->connection->close_reason());
  // The hello of exactly the cap was handed on.
  auto stream = runtime_.run(
      runtime::with_time_limit(next_stream(accepting->streams), std::chrono::milliseconds(5s)));
  ASSERT_TRUE(stream && *stream);
  EXPECT_EQ((*stream)->hello.size(), 1024u);
  runtime_.run([&]() -> asio::awaitable<void> {
    stream->reset();
    co_return;
  }());
  drop(accepting);
}

// Whatever a peer sends wrong, as often as it likes, is written at most
// about once a second, and the next line after a pause says how many were
// held back. Each case is one stream a session's server opens, or one
// connection that the client closes for what the server's control stream
// holds; each case has a server of its own. Pushing and unknown stream
// types share a line; so do the control stream's faults, each also with
// one of its own.
TEST_F(SessionConnectTest, WarningsAboutWhatThePeerSendsComeAtMostOnceASecond) {
  auto sink = std::make_shared<testing::CaptureSink>();
  log::set_sink(sink, log::Level::kWarn);
  struct Case {
    std::string event;
    // Opens one stream on a session; when empty, each time is a connection.
    std::string command;
    std::vector<std::string> server_args;
    // What the server sees of the stream or connection once the client is
    // done with it.
    std::string answer;
    int64_t code;
  };
  auto uni = [](std::string hex) { return R"({"cmd": "open_uni_raw", "hex": ")" + hex + R"("})"; };
  auto bidi = [](std::string hex) {
    return R"({"cmd": "open_bidi_raw", "hex": ")" + hex + R"("})";
  };
  const std::string no_datagrams =
      "000404"
      "0801"
      "3300";
  const std::string too_large =
      "00"
      "04"
      "80200000";  // SETTINGS announcing 2 MiB
  const Case cases[] = {
      {"h3.unknown_stream_type", uni("21"), {}, "stop_sending", 0x103},
      {"h3.push_stream_refused", uni("01"), {}, "stop_sending", 0x103},
      {"h3.data_on_kept_open_stream", uni("02aa"), {}, "stop_sending", 0x102},
      // 0xc1 is no MessagePack value.
      {"webtransport.uni_stream_hello_failed",
       R"({"cmd": "open_socket", "hello": "c1"})",
       {},
       "stop_sending",
       0x101},
      {"webtransport.request_without_headers", bidi("000161"), {}, "stop_sending", 0x10d},
      {"webtransport.request_for_unknown_session", bidi("404101"), {}, "stream_reset", 0x10b},
      {"h3.peer_datagrams_disabled", "", {"--control-hex", no_datagrams}, "closed", 0x10a},
      {"h3.peer_control_stream_closes_connection",
       "",
       {"--control-hex", no_datagrams},
       "closed",
       0x10a},
      {"h3.control_frame_too_large", "", {"--control-hex", too_large}, "closed", 0x107},
  };
  // Waits until the client has answered each of `ids`: streams, or -1 for
  // each connection (a connection's answer names no stream).
  auto until_answered = [&](const Case& c, const std::vector<int64_t>& ids) {
    std::multiset<int64_t> waiting(ids.begin(), ids.end());
    while (!waiting.empty()) {
      auto line = server_->wait_event(c.answer);
      ASSERT_TRUE(line) << waiting.size() << " not answered";
      EXPECT_EQ(json_int(*line, "error_code"), c.code) << *line;
      auto found = waiting.find(c.command.empty() ? -1 : json_int(*line, "stream_id").value_or(-2));
      if (found != waiting.end()) waiting.erase(found);
    }
  };
  // Provokes the case's warning `count` times, as fast as the server goes.
  auto provoke = [&](const Case& c, int count) {
    std::vector<int64_t> ids;
    // The CONNECT may win or lose against the close; a session it opened is
    // held until then (letting it go would close the connection first).
    std::vector<std::optional<SessionResult>> opened_sessions;
    for (int i = 0; i < count; ++i) {
      if (c.command.empty()) {
        opened_sessions.push_back(runtime_.run(connect_session(server_->port(), "/")));
        ids.push_back(-1);
        continue;
      }
      command(c.command);
      auto opened = server_->wait_event("opened");
      ASSERT_TRUE(opened);
      ids.push_back(json_int(*opened, "stream_id").value_or(-1));
    }
    until_answered(c, ids);
    runtime_.run([&]() -> asio::awaitable<void> {
      opened_sessions.clear();
      co_return;
    }());
  };
  constexpr int kFlood = 12;  // streams: fewer than the twenty the server may open at first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    std::optional<SessionResult> session;
    if (c.command.empty()) {
      server_ = TestServer::start_script("room_server.py", c.server_args);
      ASSERT_TRUE(server_);
    } else {
      session = open(c.server_args);
      ASSERT_TRUE(*session) << quic::to_string(session->error());
    }
    // The case's first line is admitted, whatever the case before logged.
    log::RateLimit::advance_clock_for_testing(log::RateLimit::kDefaultInterval);
    const size_t before = sink->held_back(c.event).size();
    const auto started = std::chrono::steady_clock::now();
    provoke(c, kFlood);
    const auto took = std::chrono::steady_clock::now() - started;
    const size_t during = sink->held_back(c.event).size() - before;
    EXPECT_LE(during, std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1);

    // A second later (on the limiters' clock) the next line is written.
    log::RateLimit::advance_clock_for_testing(log::RateLimit::kDefaultInterval);
    provoke(c, 1);
    auto lines = sink->held_back(c.event);
    ASSERT_EQ(lines.size(), before + during + 1);
    // Every one held back is counted (a line of an earlier case may have
    // held back more).
    EXPECT_GE(lines.back(), kFlood - during);
    if (session) {
      EXPECT_FALSE((*session)->connection->close_reason());
    }
  }
  log::set_sink(nullptr, log::Level::kWarn);
}

TEST(ServerTargetTest, ReadsHostPortAndPath) {
  struct Case {
    std::string address;
    ServerTarget target;
  };
  const Case cases[] = {
      {"https://sfu.example.com", {"sfu.example.com", 4433, "/"}},
      {"https://sfu.example.com:", {"sfu.example.com", 4433, "/"}},
      {"https://SFU.example.com:443", {"sfu.example.com", 443, "/"}},
      {"https://127.0.0.1:9000/rooms?x=1", {"127.0.0.1", 9000, "/rooms?x=1"}},
      {"https://[::1]:5000/a", {"::1", 5000, "/a"}},
      {"https://sfu.example.com?x=1#f", {"sfu.example.com", 4433, "/?x=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto target = read_server_target(c.address);
    ASSERT_TRUE(target) << quic::to_string(target.error());
    EXPECT_EQ(*target, c.target);
    // The same address parsed first (as a token's adr claim is) reads alike.
    auto url = http::parse_url(c.address);
    ASSERT_TRUE(url);
    auto from_url = read_server_target(*url);
    ASSERT_TRUE(from_url);
    EXPECT_EQ(*from_url, c.target);
  }
}

TEST(ServerTargetTest, RefusesAddressesItCannotConnectTo) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://sfu.example.com:4433", "scheme is not https"},
      {"sfu.example.com:4433", "missing scheme"},
      {"https://sfu example.com", "host contains characters outside unreserved ASCII"},
      {"https://sfu.example.com:70000", "port out of range"},
      {"https://sfu.example.com/a b", "URL contains characters that must be percent-encoded"},
  };
  for (const auto& [address, reason] : cases) {
    auto target = read_server_target(address);
    ASSERT_FALSE(target) << address;
    EXPECT_EQ(target.error().code, quic::ConnectError::Code::kInvalidServerName) << address;
    EXPECT_EQ(quic::to_string(target.error()),
              "invalid room server address '" + address + "': " + reason);
  }
}

// A UDP socket that swallows every packet: a server that never completes
// the handshake.
class SilentPeer {
 public:
  SilentPeer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

asio::awaitable<std::optional<SessionResult>> open_address(
    std::string address, tls::TlsOptions options,
    std::chrono::milliseconds limit = quic::kConnectTimeLimit) {
  co_return co_await open_webtransport_session(std::move(address), options, limit);
}

asio::awaitable<std::optional<SessionResult>> open_url(http::Url address) {
  co_return co_await open_webtransport_session(std::move(address), tls::TlsOptions{});
}

TEST_F(SessionConnectTest, OpensByServerAddressWithTheProcessUid) {
  const std::string platform =
      std::string(h3::build_architecture()) + "-" + std::string(h3::build_operating_system());
  const std::pair<std::string, std::string> cases[] = {
      {"", "/?api-version=v2"},
      {"/rooms?x=1", "/rooms?api-version=v2"},
  };
  for (const auto& [suffix, path_start] : cases) {
    server_ = TestServer::start_script("room_server.py", {});
    ASSERT_TRUE(server_);
    auto session =
        *runtime_.run(open_address("https://127.0.0.1:" + std::to_string(server_->port()) + suffix,
                                   {.allow_invalid_certificates = true}));
    ASSERT_TRUE(session) << suffix << ": " << quic::to_string(session.error());
    EXPECT_EQ(session->session_id, 0u);
    auto connect = server_->wait_event("connect");
    ASSERT_TRUE(connect);
    const std::string path =
        path_start + "&version=2.1.0&platform=" + platform + "&uid=" + client_uid();
    EXPECT_NE(connect->find("[\":path\", \"" + path + "\"]"), std::string::npos) << *connect;
  }
}

// Certificate checks follow the options: a self-signed certificate is
// refused unless any certificate is allowed.
TEST_F(SessionConnectTest, UntrustedCertificateFailsTheTlsHandshake) {
  const tls::TlsOptions cases[] = {{}, {.allow_invalid_hostnames = true}};
  for (const tls::TlsOptions& options : cases) {
    server_ = TestServer::start_script("room_server.py", {});
    ASSERT_TRUE(server_);
    auto session = *runtime_.run(
        open_address("https://localhost:" + std::to_string(server_->port()), options));
    ASSERT_FALSE(session) << options.allow_invalid_hostnames;
    EXPECT_EQ(session.error().code, quic::ConnectError::Code::kTlsHandshake)
        << quic::to_string(session.error());
    EXPECT_EQ(quic::to_string(session.error()).rfind("failed to secure connection because ", 0), 0u)
        << quic::to_string(session.error());
  }
}

TEST_F(SessionConnectTest, HandshakeThatNeverCompletesTimesOut) {
  SilentPeer silent;
  auto started = std::chrono::steady_clock::now();
  auto session = *runtime_.run(open_address("https://127.0.0.1:" + std::to_string(silent.port()),
                                            {.allow_invalid_certificates = true}, 300ms));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code, quic::ConnectError::Code::kQuicConnection);
  EXPECT_EQ(quic::to_string(session.error()), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(SessionConnectTest, FailsBeforeConnectingOnBadAddresses) {
  auto unresolved = *runtime_.run(open_address("https://nonexistent.invalid", {}));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().code, quic::ConnectError::Code::kInvalidServerName);

  auto not_https = *runtime_.run(open_address("http://127.0.0.1:1", {}));
  ASSERT_FALSE(not_https);
  EXPECT_EQ(quic::to_string(not_https.error()),
            "invalid room server address 'http://127.0.0.1:1': scheme is not https");

  // The :path is checked before the host is looked up: an unresolvable host
  // would otherwise fail first.
  http::Url url;
  url.host = "nonexistent.invalid";
  url.target =
      "/a\x01"
      "b?x=1";
  auto bad_path = *runtime_.run(open_url(url));
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().code, quic::ConnectError::Code::kInvalidPath);
  EXPECT_EQ(quic::to_string(bad_path.error()),
            "'/a\x01"
            "b?x=1' can not be encoded as path");
}

}  // namespace
}  // namespace varn::webtransport
