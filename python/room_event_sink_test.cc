/*
 * Drives RoomEventSink directly with hand-made events and checks what reaches its join state and
 * streams. Each test builds its own senders and receivers, hands the senders to a sink, calls
 * handle and then polls the receivers with try_receive, which does not wait. The first test walks
 * statuses and server messages, then destroys the sink to see every stream end. The second marks
 * the room released before a close, and the third gives the sink a cipher binding and feeds it
 * datagrams.
 */
#include "python/room_event_sink.h"

#include <gtest/gtest.h>

#include <cstring>

#include "oru/src/crypto/binding_registry.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"

namespace kavo::py {
namespace {

using varn::testing::error_of;

using varn::client::RoomStatus;
using varn::client::ServerMessage;
using varn::client::StatusChanged;

// Reads the event back from MessagePack and writes it as JSON text so the steps compare readable
// strings; any failure gives "no event", which matches no expected text.
std::string json_of(const std::vector<uint8_t>& event) {
  auto value = varn::msgpack::read_msgpack_value(event);
  std::string text;
  if (!value || !varn::msgpack::write_value_json(*value, text)) return "no event";
  return text;
}

TEST(RoomEventSink, StatusesMoveTheJoinStateAndReachTheCallStream) {
  auto [join_sender, join_state] =
      varn::runtime::make_watch<bridge::JoinState>(bridge::JoinPending{});
  auto [datagram_sender, datagrams] = varn::runtime::make_channel<Datagram>();
  auto [rpc_sender, rpcs] = varn::runtime::make_channel<varn::client::QueuedEvent>();
  auto [socket_sender, sockets] = varn::runtime::make_channel<SocketMessage>();
  auto sink = std::make_unique<RoomEventSink>(std::move(join_sender), std::move(datagram_sender),
                                              std::move(rpc_sender), std::move(socket_sender));

  // One step: the event handed to the sink, the join state expected just after it, and what must
  // come off the call stream.
  struct Step {
    varn::client::RoomEvent event;
    bridge::JoinState state;
    // What reaches the call stream: a status as the MessagePack of this
    // JSON text, a server event's value unchanged.
    std::variant<std::string, std::vector<uint8_t>> queued;
  };
  // {"Joined": {"own_peer_id": 9, "room_id": "r", "customer": "c"}}.
  std::vector<uint8_t> joined = {0x81, 0xA6, 'J', 'o', 'i', 'n', 'e', 'd', 0x83, 0xAB};
  // The tail is appended from C strings. "customer" is split from its escape, since a hex escape
  // would swallow the hex letter "c" after it, and strlen stops at a zero, so no part may hold a
  // zero byte.
  for (const char* part : {"own_peer_id\x09", "\xA7room_id\xA1r",
                           "\xA8"
                           "customer\xA1"
                           "c"}) {
    joined.insert(joined.end(), part, part + std::strlen(part));
  }
  const std::vector<uint8_t> other = {0x81, 0xA1, 'X', 0x80};
  // Steps run in order on one sink, so each expected state depends on those before; the final
  // close reports true for having been joined because of the earlier step carrying the facts.
  const Step steps[] = {
      {StatusChanged{RoomStatus::kJoining, "initial connect"}, bridge::JoinPending{},
       R"({"RoomStatusChanged":{"message":"initial connect","status":"joining"}})"},
      {StatusChanged{RoomStatus::kJoined, ""}, bridge::JoinPending{},
       R"({"RoomStatusChanged":{"message":"","status":"joined"}})"},
      // The value alone joins nothing: the room reads the facts.
      {ServerMessage{joined}, bridge::JoinPending{}, joined},
      {ServerMessage{joined, varn::client::JoinedFacts{9, "r", "c"}}, bridge::Joined{9, "r", "c"},
       joined},
      {StatusChanged{RoomStatus::kJoining, "connection \"lost\"\n"}, bridge::JoinPending{},
       R"({"RoomStatusChanged":{"message":"connection \"lost\"\n","status":"joining"}})"},
      {ServerMessage{other}, bridge::JoinPending{}, other},
      // A message quoting bytes that are not UTF-8 still reads as text.
      {StatusChanged{RoomStatus::kJoining, "bad \xff"}, bridge::JoinPending{},
       "{\"RoomStatusChanged\":{\"message\":\"bad \xEF\xBF\xBD\",\"status\":\"joining\"}}"},
      // The room had been joined: joined() then says so.
      {StatusChanged{RoomStatus::kClosed, ""}, bridge::JoinFailed{"room closed", true},
       R"({"RoomStatusChanged":{"message":"","status":"closed"}})"},
  };
  // Every step must put an event on the call stream: statuses are compared as JSON text, server
  // values byte for byte.
  for (const Step& step : steps) {
    sink->handle(step.event);
    EXPECT_EQ(join_state.get(), step.state);
    auto queued = rpcs.try_receive();
    ASSERT_TRUE(queued);
    if (const auto* text = std::get_if<std::string>(&step.queued)) {
      EXPECT_EQ(json_of(queued->event), *text);
    } else {
      EXPECT_EQ(queued->event, std::get<std::vector<uint8_t>>(step.queued));
    }
  }

  // Releasing the sink ends the streams and the join state's waits.
  sink.reset();
  // No event is left over from the steps, and the next try reports kEnded because destroying the
  // sink dropped its senders.
  ASSERT_FALSE(rpcs.try_receive());
  EXPECT_EQ(error_of(rpcs.try_receive()), varn::runtime::TryReceiveError::kEnded);
  EXPECT_EQ(error_of(datagrams.try_receive()), varn::runtime::TryReceiveError::kEnded);
  EXPECT_EQ(error_of(sockets.try_receive()), varn::runtime::TryReceiveError::kEnded);
  EXPECT_TRUE(join_state.is_closed());
}

// Releasing the room object closes the room; whether the worker still
// reaches the sink to report that close depends on who else holds the room
// at that moment, so the sink keeps the close from the program: the
// streams it kept end with nothing more and joined() names the release,
// every time.
TEST(RoomEventSink, TheCloseOfAReleasedRoomReachesNoneOfTheProgramsWaits) {
  auto [join_sender, join_state] =
      varn::runtime::make_watch<bridge::JoinState>(bridge::JoinPending{});
  auto [datagram_sender, datagrams] = varn::runtime::make_channel<Datagram>();
  auto [rpc_sender, rpcs] = varn::runtime::make_channel<varn::client::QueuedEvent>();
  auto [socket_sender, sockets] = varn::runtime::make_channel<SocketMessage>();
  // The test holds the flag the room would share with the sink, so it can mark the release itself.
  auto released = std::make_shared<std::atomic<bool>>(false);
  RoomEventSink sink(std::move(join_sender), std::move(datagram_sender), std::move(rpc_sender),
                     std::move(socket_sender), nullptr, released);

  sink.handle(StatusChanged{RoomStatus::kJoining, "initial connect"});
  auto joining = rpcs.try_receive();
  ASSERT_TRUE(joining);
  EXPECT_EQ(json_of(joining->event),
            R"({"RoomStatusChanged":{"message":"initial connect","status":"joining"}})");

  // Once released, a close puts nothing on the call stream and leaves the join state pending
  // instead of failed.
  released->store(true);
  sink.handle(StatusChanged{RoomStatus::kClosed, "room closed by user request"});
  // kEmpty, not kEnded: the sink and its senders are still alive here.
  EXPECT_EQ(error_of(rpcs.try_receive()), varn::runtime::TryReceiveError::kEmpty);
  EXPECT_EQ(join_state.get(), bridge::JoinState{bridge::JoinPending{}});
}

TEST(RoomEventSink, WithACipherDatagramsThatDoNotOpenAreDropped) {
  // Any password serves: the binding learns no peer keys here, so only datagrams that pass in
  // clear can come through.
  const uint8_t password[] = {'p', 'w'};
  auto made = oru::crypto::make_crypto_binding(oru::crypto::derive_master_key(password),
                                               oru::crypto::next_binding_id(), {});
  ASSERT_TRUE(made);
  auto binding = std::make_shared<oru::crypto::LockedBinding>(std::move(*made));
  auto [join_sender, join_state] =
      varn::runtime::make_watch<bridge::JoinState>(bridge::JoinPending{});
  auto [datagram_sender, datagrams] = varn::runtime::make_channel<Datagram>();
  auto [rpc_sender, rpcs] = varn::runtime::make_channel<varn::client::QueuedEvent>();
  auto [socket_sender, sockets] = varn::runtime::make_channel<SocketMessage>();
  RoomEventSink sink(std::move(join_sender), std::move(datagram_sender), std::move(rpc_sender),
                     std::move(socket_sender), binding);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool delivered;
  };
  // Each case says whether the datagram reaches the stream; a delivered one must arrive with its
  // bytes unchanged.
  const Case cases[] = {
      {"empty", {}, false},
      {"an 8-byte varint announced, 5 bytes there", {0xC0, 0, 0, 0, 1}, false},
      {"positions pass in clear", {0x00, 0x00, 0x01, 0x90}, true},
      {"audio from a peer without a key", {0x00, 0x01, 0x01, 0x90, 0x81, 0x06, 0xC0}, false},
  };
  for (const Case& c : cases) {
    sink.handle(varn::client::DatagramReceived{1, 0, 1, 7, c.bytes});
    auto got = datagrams.try_receive();
    EXPECT_EQ(got.has_value(), c.delivered) << c.what;
    if (got) {
      EXPECT_EQ(got->data, c.bytes) << c.what;
    }
  }
}

}  // namespace
}  // namespace kavo::py
