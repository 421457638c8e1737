/*
 * Tests filter_server_event and deliver_server_event by feeding them hand-written MessagePack
 * frames and checking what comes out. Each test builds a RoomRecord, which supplies the room, its
 * socket table and a recording handler. Events then go through a PassThroughFilter or a
 * MarkingFilter, and the checks cover the delivered JSON, the facts set on ServerMessage and what
 * the room and sockets kept. The listing test depends on the order of calls within one record,
 * because the listing phase lives in the room across events. Tests that share one record across
 * cases contain no Joined, so that phase never starts for them.
 */
#include "varn/client_lib/src/worker/server_events.h"

#include <gtest/gtest.h>

#include "varn/client_lib/src/room/testing/recording_handler.h"
#include "varn/client_lib/src/room/testing/room_record.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/testing/hex.h"

namespace varn::client {
namespace {

using testing::MarkingFilter;
using testing::RoomRecord;

// Takes both the plain hex and the spaced form with quoted text used in the cases below. Each must
// spell exactly one MessagePack value, because filter_server_event requires that.
std::vector<uint8_t> value_of(std::string_view hex) {
  return varn::testing::from_hex(hex);
}

// Each event through three filters: pass-through, one that prefixes
// incoming user data with 'i' (105) and messages with 'r' (114), and one
// that rejects everything. Null: the event is dropped. 81a16101 is the
// MessagePack of {"a": 1}.
TEST(FilterServerEvent, ShapesAndHandlersByFilterOutcome) {
  // One event with its expected JSON under each of the three filters; a null expectation means
  // filter_server_event returns none. The marked output depends on bin_header_unless_value. A lone
  // 'i' (105) is one MessagePack value and appears as the number 105. An 'i' before other bytes is
  // no single value, so it stays a binary, shown as a byte array.
  struct Case {
    const char* name;
    const char* hex;
    const char* pass;
    const char* mark;
    const char* reject;
  };
  // PeerJoined with nil user data turns the nil into empty bytes, so pass-through yields an empty
  // binary [] and marking yields 105. Text user data is no binary and drops PeerJoined under every
  // filter. PeerChanged instead reads text as empty bytes and drops only when the filter refuses.
  // Negative (ff), over-u32 (cf 2^32) and float (cb) peer ids all fail peer_id_of.
  const Case cases[] = {
      {"PeerLeft passes unchanged", "81a8506565724c65667481a7706565725f696404",
       R"({"PeerLeft":{"peer_id":4}})", R"({"PeerLeft":{"peer_id":4}})",
       R"({"PeerLeft":{"peer_id":4}})"},
      {"a bare name", "a8506565724c656674", nullptr, nullptr, nullptr},
      {"payload not a map", "81a8506565724c65667405", nullptr, nullptr, nullptr},
      {"empty map", "80", nullptr, nullptr, nullptr},
      {"name not text", "810580", nullptr, nullptr, nullptr},
      {"PeerJoined without user data", "81aa506565724a6f696e656481a7706565725f696403",
       R"({"PeerJoined":{"peer_id":3}})", R"({"PeerJoined":{"peer_id":3,"user_data":105}})",
       R"({"PeerJoined":{"peer_id":3}})"},
      {"PeerJoined packed user data",
       "81aa506565724a6f696e656482a7706565725f696403a9757365725f64617461c40481a16101",
       R"({"PeerJoined":{"peer_id":3,"user_data":{"a":1}}})",
       R"({"PeerJoined":{"peer_id":3,"user_data":[105,129,161,97,1]}})",
       R"({"PeerJoined":{"peer_id":3,"user_data":[]}})"},
      {"PeerJoined user data with a trailing byte",
       "81aa506565724a6f696e656482a7706565725f696403a9757365725f64617461c40581a1610100",
       R"({"PeerJoined":{"peer_id":3,"user_data":[129,161,97,1,0]}})",
       R"({"PeerJoined":{"peer_id":3,"user_data":[105,129,161,97,1,0]}})",
       R"({"PeerJoined":{"peer_id":3,"user_data":[]}})"},
      {"PeerJoined nil user data",
       "81aa506565724a6f696e656482a7706565725f696403a9757365725f64617461c0",
       R"({"PeerJoined":{"peer_id":3,"user_data":[]}})",
       R"({"PeerJoined":{"peer_id":3,"user_data":105}})",
       R"({"PeerJoined":{"peer_id":3,"user_data":[]}})"},
      {"PeerJoined text user data",
       "81aa506565724a6f696e656482a7706565725f696403a9757365725f64617461a178", nullptr, nullptr,
       nullptr},
      {"PeerJoined negative peer", "81aa506565724a6f696e656481a7706565725f6964ff", nullptr, nullptr,
       nullptr},
      {"PeerJoined peer too large", "81aa506565724a6f696e656481a7706565725f6964cf0000000100000000",
       nullptr, nullptr, nullptr},
      {"PeerJoined peer not integer",
       "81aa506565724a6f696e656481a7706565725f6964cb3ff8000000000000", nullptr, nullptr, nullptr},
      {"PeerChanged without user data", "81ab506565724368616e67656481a7706565725f696403",
       R"({"PeerChanged":{"peer_id":3}})", R"({"PeerChanged":{"peer_id":3}})",
       R"({"PeerChanged":{"peer_id":3}})"},
      {"PeerChanged text user data",
       "81ab506565724368616e67656482a7706565725f696403a9757365725f64617461a178",
       R"({"PeerChanged":{"peer_id":3,"user_data":[]}})",
       R"({"PeerChanged":{"peer_id":3,"user_data":105}})", nullptr},
      {"MessageReceived packed",
       "81af4d657373616765526563656976656482ae73656e6465725f706565725f696409a76d657373616765c40481"
       "a16101",
       R"({"MessageReceived":{"sender_peer_id":9,"message":{"a":1}}})",
       R"({"MessageReceived":{"sender_peer_id":9,"message":[114,129,161,97,1]}})", nullptr},
      {"MessageReceived negative sender",
       "81af4d657373616765526563656976656482ae73656e6465725f706565725f6964ffa76d657373616765c40481"
       "a16101",
       nullptr, nullptr, nullptr},
      {"MessageReceived without message",
       "81af4d657373616765526563656976656481ae73656e6465725f706565725f696409",
       R"({"MessageReceived":{"sender_peer_id":9}})", R"({"MessageReceived":{"sender_peer_id":9}})",
       R"({"MessageReceived":{"sender_peer_id":9}})"},
      {"MessageReceived text message",
       "81af4d657373616765526563656976656482ae73656e6465725f706565725f696409a76d657373616765a178",
       nullptr, nullptr, nullptr},
      {"only the first entry decides and reaches the program",
       "82a8506565724c65667481a7706565725f696401aa506565724a6f696e656481a7706565725f6964ff",
       R"({"PeerLeft":{"peer_id":1}})", R"({"PeerLeft":{"peer_id":1}})",
       R"({"PeerLeft":{"peer_id":1}})"},
      {"entries after a rewritten message go",
       R"(82 af "MessageReceived" 82 ae "sender_peer_id" 09 a7 "message" c4 04 81a16101
          af "MessageReceived" 82 ae "sender_peer_id" 09 a7 "message" a1 "x")",
       R"({"MessageReceived":{"sender_peer_id":9,"message":{"a":1}}})",
       R"({"MessageReceived":{"sender_peer_id":9,"message":[114,129,161,97,1]}})", nullptr},
      {"entries after a payload with user data added go",
       R"(82 aa "PeerJoined" 81 a7 "peer_id" 03 a4 "Pong" 80)", R"({"PeerJoined":{"peer_id":3}})",
       R"({"PeerJoined":{"peer_id":3,"user_data":105}})", R"({"PeerJoined":{"peer_id":3}})"},
  };
  // One record serves every case and run; no case is a Joined, and members added by PeerJoined
  // cases do not change any later outcome.
  RoomRecord record;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassThroughFilter pass;
    MarkingFilter mark;
    // A MarkingFilter with reject set refuses everything, which gives the third column its
    // outcomes.
    MarkingFilter reject;
    reject.reject = true;
    const std::pair<RoomFilter*, const char*> runs[] = {
        {&pass, c.pass}, {&mark, c.mark}, {&reject, c.reject}};
    // The filters are made afresh per case, so what one case recorded in them cannot carry into
    // the next.
    for (auto [filter, expected] : runs) {
      auto message = filter_server_event(*filter, record.room, record.sockets, value_of(c.hex));
      if (expected == nullptr) {
        EXPECT_EQ(message, std::nullopt);
      } else {
        ASSERT_TRUE(message);
        EXPECT_EQ(testing::event_json(*message), expected);
      }
    }
  }
}

// The room reads one entry of a key and the program's dict keeps the last,
// so an event of the room's handlers that repeats a key the room reads is
// dropped before anything acts on it, and counted. Other keys may repeat.
TEST(FilterServerEvent, RepeatedKeysTheRoomReadsDropTheEvent) {
  // A dropped case must also leave the repeated-key count at one and every room fact untouched.
  struct Case {
    const char* hex;
    bool dropped;
  };
  // The str 8 case shows that repeats are matched by the key's text, not by its encoding. The
  // cases that must pass repeat tags, which no row lists, and a key under Pong, which has no row
  // and so no keys to guard. A repeated integer key passes too.
  const Case cases[] = {
      {R"(81 a6 "Joined" 83 ab "own_peer_id" 07 a7 "room_id" a2 "r1" ab "own_peer_id" 08)", true},
      {R"(81 a6 "Joined" 82 a7 "room_id" a2 "r1" a7 "room_id" a2 "r2")", true},
      {R"(81 a6 "Joined" 82 a8 "customer" a1 "c" a8 "customer" a1 "d")", true},
      {R"(81 aa "PeerJoined" 82 a7 "peer_id" 4d a7 "peer_id" 4e)", true},
      {R"(81 aa "PeerJoined" 83 a7 "peer_id" 4d a9 "user_data" c4 00 a9 "user_data" 01)", true},
      {R"(81 ab "PeerChanged" 82 a7 "peer_id" 4d a7 "peer_id" 4e)", true},
      {R"(81 ab "PeerChanged" 83 a7 "peer_id" 4d a9 "user_data" c4 00 a9 "user_data" 01)", true},
      {R"(81 a8 "PeerLeft" 82 a7 "peer_id" 05 a7 "peer_id" 4d)", true},
      {R"(81 af "MessageReceived" 83 ae "sender_peer_id" 09 a7 "message" c4 00
          a7 "message" 01)",
       true},
      {R"(81 af "MessageReceived" 83 ae "sender_peer_id" 09 ae "sender_peer_id" 4d
          a7 "message" c4 00)",
       true},
      {R"(81 b1 "NewReconnectToken" 82 a5 "token" a2 "T2" a5 "token" a2 "T3")", true},
      // The key as a str 8: the same text.
      {R"(81 aa "PeerJoined" 82 a7 "peer_id" 4d d9 07 "peer_id" 4e)", true},
      {R"(81 aa "PeerJoined" 83 a7 "peer_id" 4d a4 "tags" 01 a4 "tags" 02)", false},
      {R"(81 a4 "Pong" 82 a7 "peer_id" 4d a7 "peer_id" 4e)", false},
      {R"(81 aa "PeerJoined" 83 a7 "peer_id" 4d 01 02 01 03)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    HelloRoom hello;
    hello.room_id = "before";
    hello.token = "T1";
    RoomRecord record(hello);
    // Known state before the event: own peer 3, member 5, room id "before", token "T1". The checks
    // below use it to see that a dropped event changed none of it. The fixints 4d and 4e in the
    // cases are 77 and 78, which is why those two must not become members.
    record.room->set_own_peer_id(3);
    record.sockets->add_member(5);
    MarkingFilter filter;
    auto message = filter_server_event(filter, record.room, record.sockets, value_of(c.hex));
    EXPECT_EQ(!message, c.dropped);
    // Every case uses a fresh record, so the count is exactly one after a dropped event and zero
    // otherwise.
    EXPECT_EQ(record.room->repeated_key_events(), c.dropped ? 1u : 0u);
    if (!c.dropped) continue;
    // The filter saw no peer, because the drop comes before any handler could call it.
    EXPECT_TRUE(filter.peers.empty());
    EXPECT_EQ(record.room->own_peer_id(), 3u);
    EXPECT_FALSE(record.sockets->is_member(77) || record.sockets->is_member(78));
    EXPECT_TRUE(record.sockets->is_member(5));
    auto lock = record.room->lock_join_data();
    EXPECT_EQ(record.room->join_data().room_id, "before");
    EXPECT_EQ(record.room->join_data().token, "T1");
  }
}

TEST(FilterServerEvent, JoinedAndNewReconnectTokenUpdateTheRoom) {
  // The room id and own peer id expected after the event (none when the room holds none).
  // JoinedFacts appear only with a u32 own_peer_id together with a text room_id and a text
  // customer.
  struct Case {
    const char* hex;
    std::optional<std::string> room_id;
    std::optional<uint32_t> own_peer_id;
    std::optional<JoinedFacts> joined;  // what joins the binding's room
  };
  // {"Joined": {...}} with room_id "r1" and own_peer_id 7; without room_id;
  // with own_peer_id 2^32; with own_peer_id -1 and room_id 5; with
  // own_peer_id 7, room_id "r1" and customer "c"; the same with own_peer_id
  // 2^32+5, which names no peer, so neither the room nor the binding takes
  // it as joined; the same with customer 5.
  const Case cases[] = {
      {"81a64a6f696e656482ab6f776e5f706565725f696407a7726f6f6d5f6964a27231", "r1", 7, std::nullopt},
      {"81a64a6f696e656481ab6f776e5f706565725f696407", std::nullopt, 7, std::nullopt},
      {"81a64a6f696e656481ab6f776e5f706565725f6964cf0000000100000000", std::nullopt, std::nullopt,
       std::nullopt},
      {"81a64a6f696e656482ab6f776e5f706565725f6964ffa7726f6f6d5f696405", std::nullopt, std::nullopt,
       std::nullopt},
      {"81a64a6f696e656483ab6f776e5f706565725f696407a7726f6f6d5f6964a27231a8637573746f6d6572a163",
       "r1", 7, JoinedFacts{7, "r1", "c"}},
      {"81a64a6f696e656483ab6f776e5f706565725f6964cf0000000100000005a7726f6f6d5f6964a27231a86375737"
       "4"
       "6f6d6572a163",
       "r1", std::nullopt, std::nullopt},
      {"81a64a6f696e656483ab6f776e5f706565725f696407a7726f6f6d5f6964a27231a8637573746f6d657205",
       "r1", 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    HelloRoom hello;
    hello.room_id = "before";
    // A fresh record per case makes each Joined the connection's first, which is the only one
    // handle_joined acts on.
    RoomRecord record(hello);
    // Set to 3 so each case shows the Joined replaced it. An unreadable id (-1, 2^32) is stored as
    // 0 by handle_joined, and these cases expect the room then to report none.
    record.room->set_own_peer_id(3);
    PassThroughFilter filter;
    auto message = filter_server_event(filter, record.room, record.sockets, value_of(c.hex));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->joined, c.joined);
    EXPECT_EQ(message->left_peer_id, std::nullopt);
    EXPECT_EQ(record.room->own_peer_id(), c.own_peer_id);
    auto lock = record.room->lock_join_data();
    // A Joined without a text room_id clears the room id rather than keeping "before", as the
    // second and fourth cases expect.
    EXPECT_EQ(record.room->join_data().room_id, c.room_id);
  }

  RoomRecord record;
  PassThroughFilter filter;
  // {"NewReconnectToken": {"token": "T2"}} replaces the token and is still
  // delivered; a token that is no text changes nothing.
  auto message =
      filter_server_event(filter, record.room, record.sockets,
                          value_of("81b14e65775265636f6e6e656374546f6b656e81a5746f6b656ea25432"));
  ASSERT_TRUE(message);
  EXPECT_EQ(testing::event_json(*message), R"({"NewReconnectToken":{"token":"T2"}})");
  // The result is not checked; what matters is that a token of 05, which is no text, leaves T2 in
  // place, since the handler writes only when text_of finds text.
  filter_server_event(filter, record.room, record.sockets,
                      value_of("81b14e65775265636f6e6e656374546f6b656e81a5746f6b656e05"));
  auto lock = record.room->lock_join_data();
  EXPECT_EQ(record.room->join_data().token, "T2");
}

// The PeerJoined events that follow the connection's first Joined are its
// listing of the peers already in the room. A later Joined (full, empty)
// starts none and changes neither the own peer id nor joins the binding
// again; a Joined dropped for a repeated key is none; an event that changes
// no peer and carries no peer's data (an unknown one, NewReconnectToken)
// does not end the listing; the connection's end starts a new wait.
TEST(FilterServerEvent, TheListingIsThePeerJoinedEventsAfterTheFirstJoined) {
  // Own peer 7, the value that the final check expects to survive every case.
  constexpr const char* kJoined =
      "81a64a6f696e656483ab6f776e5f706565725f696407a7726f6f6d5f6964a27231a8637573746f6d6572a163";
  // Own peer 9. It never becomes the own peer id, because this Joined is never the connection's
  // first in any case.
  constexpr const char* kFullJoined =
      "81a64a6f696e656483ab6f776e5f706565725f696409a7726f6f6d5f6964a27232a8637573746f6d6572a163";
  // An empty payload is still a Joined row with kStarts. Outside the first Joined it leaves the
  // phase as it is, so inside the listing the listing goes on.
  constexpr const char* kEmptyJoined = "81a64a6f696e656480";
  // Repeats own_peer_id, so the event is dropped before step_listing runs and neither starts nor
  // ends anything.
  constexpr const char* kRepeatedJoined =
      "81a64a6f696e656482ab6f776e5f706565725f696407ab6f776e5f706565725f696408";
  // Has no user_data, yet handle_peer_joined still calls the filter with empty bytes, so every
  // PeerJoined records one PeerNews.
  constexpr const char* kPeerJoined = "81aa506565724a6f696e656481a7706565725f696403";
  constexpr const char* kPeerChanged =
      "81ab506565724368616e67656482a7706565725f696403a9757365725f64617461c40178";
  constexpr const char* kPeerLeft = "81a8506565724c65667481a7706565725f696404";
  // A MessageReceived without a message: its handler never calls the filter. Its row's kEnds still
  // ends the listing, because step_listing runs before the handler.
  constexpr const char* kMessage =
      "81af4d657373616765526563656976656481ae73656e6465725f706565725f696403";
  constexpr const char* kPong = "81a4506f6e6781a2696401";
  constexpr const char* kToken = "81b14e65775265636f6e6e656374546f6b656e81a5746f6b656ea25432";
  // An empty string is no event; the loop below takes it as the end of the connection.
  constexpr const char* kConnectionEnds = "";
  using enum PeerNews;
  struct Case {
    const char* what;
    std::vector<const char*> events;
    // The PeerNews the filter receives, in order: one per PeerJoined and one per PeerChanged with
    // user data. PeerLeft and this MessageReceived add none.
    std::vector<PeerNews> news;
    size_t joins = 1;  // events that join the binding
  };
  // Trace of "before and after": the first PeerJoined comes while the room awaits Joined, so it is
  // kLaterJoin. Joined starts the listing, and the next two are kListedJoin. PeerChanged gives
  // kChange and ends the listing, so the last PeerJoined is kLaterJoin. In "the next connection",
  // the reset lets the second kJoined list again. kFullJoined then falls inside that listing as a
  // later Joined, so joins is 2.
  const Case cases[] = {
      {"before and after",
       {kPeerJoined, kJoined, kPeerJoined, kPeerJoined, kPeerChanged, kPeerJoined},
       {kLaterJoin, kListedJoin, kListedJoin, kChange, kLaterJoin}},
      {"a second Joined",
       {kJoined, kPeerJoined, kPeerLeft, kJoined, kPeerJoined},
       {kListedJoin, kLaterJoin}},
      {"a second full Joined",
       {kJoined, kPeerJoined, kMessage, kFullJoined, kPeerJoined},
       {kListedJoin, kLaterJoin}},
      {"a second empty Joined inside the listing",
       {kJoined, kPeerJoined, kEmptyJoined, kPeerJoined},
       {kListedJoin, kListedJoin}},
      {"a first Joined dropped for a repeated key",
       {kRepeatedJoined, kPeerJoined, kJoined, kPeerJoined},
       {kLaterJoin, kListedJoin}},
      {"a second Joined dropped for a repeated key",
       {kJoined, kPeerChanged, kRepeatedJoined, kPeerJoined},
       {kChange, kLaterJoin}},
      {"an unknown event inside the listing",
       {kJoined, kPeerJoined, kPong, kPeerJoined},
       {kListedJoin, kListedJoin}},
      {"a NewReconnectToken inside the listing",
       {kJoined, kToken, kPeerJoined, kToken, kPeerJoined},
       {kListedJoin, kListedJoin}},
      {"the next connection",
       {kJoined, kPeerJoined, kPeerChanged, kConnectionEnds, kJoined, kPeerJoined, kFullJoined},
       {kListedJoin, kChange, kListedJoin},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomRecord record;
    MarkingFilter filter;
    size_t joins = 0;
    for (const char* hex : c.events) {
      // After this reset, the following Joined starts a new listing and joins again, as "the next
      // connection" expects.
      if (*hex == 0) {
        record.sockets->reset_connection();
        continue;
      }
      auto message = filter_server_event(filter, record.room, record.sockets, value_of(hex));
      // Counts the events that carried JoinedFacts, which only a connection's first Joined with
      // readable facts sets.
      if (message && message->joined) ++joins;
    }
    EXPECT_EQ(filter.news, c.news);
    EXPECT_EQ(joins, c.joins);
    EXPECT_EQ(record.room->own_peer_id(), 7u) << "the first Joined's";
  }
}

TEST(FilterServerEvent, PeerLeftNamesItsPeerWhenTheIdIsAU32) {
  struct Case {
    const char* hex;
    std::optional<uint32_t> left_peer_id;
  };
  // {"PeerLeft": {"peer_id": 4}}, peer_id -1, 2^32, "4", missing.
  const Case cases[] = {
      {"81a8506565724c65667481a7706565725f696404", 4},
      {"81a8506565724c65667481a7706565725f6964ff", std::nullopt},
      {"81a8506565724c65667481a7706565725f6964cf0000000100000000", std::nullopt},
      {"81a8506565724c65667481a7706565725f6964a134", std::nullopt},
      {"81a8506565724c65667480", std::nullopt},
  };
  RoomRecord record;
  PassThroughFilter filter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // A PeerLeft with a bad or missing id is still delivered. handle_peer_left never fails; it
    // only leaves left_peer_id empty and removes no member.
    auto message = filter_server_event(filter, record.room, record.sockets, value_of(c.hex));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->left_peer_id, c.left_peer_id);
    EXPECT_EQ(message->joined, std::nullopt);
  }
}

TEST(FilterServerEvent, EventsOfAGoneRoomThatNeedItAreDropped) {
  // Weak pointers that never held anything, standing for a room that is gone.
  std::weak_ptr<RoomShared> gone;
  std::weak_ptr<SocketTable> gone_sockets;
  PassThroughFilter filter;
  // Joined needs the room through room_of, so without one the event drops.
  EXPECT_EQ(filter_server_event(filter, gone, gone_sockets,
                                value_of("81a64a6f696e656481ab6f776e5f706565725f696407")),
            std::nullopt);
  // PeerLeft only tries to lock the sockets and skips them when that fails. step_listing also
  // returns early without a room, so the event passes.
  EXPECT_TRUE(filter_server_event(filter, gone, gone_sockets,
                                  value_of("81a8506565724c65667481a7706565725f696404")));
}

TEST(DeliverServerEvent, DeliversTextAndRefusesFramesThatAreNoValue) {
  RoomRecord record;
  PassThroughFilter filter;
  auto frame = varn::testing::from_hex("81a8506565724c65667481a7706565725f696404");
  EXPECT_TRUE(deliver_server_event(filter, record.room, record.sockets, frame));
  ASSERT_EQ(record.handler->events().size(), 1u);
  EXPECT_EQ(testing::event_json(std::get<ServerMessage>(record.handler->events()[0])),
            R"({"PeerLeft":{"peer_id":4}})");

  // Truncated, and nested past 1024 levels.
  std::vector<uint8_t> deep(1025, 0x91);
  // 1025 one-element arrays around an integer put it past 1024 levels.
  deep.push_back(0x01);
  // Both frames fail deliver_server_event's own scan before filter_server_event runs, so the
  // handler's event count stays at one.
  for (const auto& bad : {varn::testing::from_hex("81a8506565"), deep}) {
    auto delivered = deliver_server_event(filter, record.room, record.sockets, bad);
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().kind, RoomError::Kind::kDecode);
  }
  EXPECT_EQ(record.handler->events().size(), 1u);
}

// An event of any shape within the frame limit is delivered whole: many
// small values inline and inside a message, which the room reads only for
// the fields it acts on. A message that is no single value, or one nested
// deeper than the event has room for, arrives as its bytes.
TEST(DeliverServerEvent, DeliversEventsOfAnyShapeWhole) {
  PassThroughFilter filter;
  // An array32 header (0xdd) with a four-byte big-endian count, then count copies of a one-byte
  // value.
  const auto items = [](uint8_t item, size_t count) {
    std::vector<uint8_t> array = {0xdd};
    for (int shift = 24; shift >= 0; shift -= 8) array.push_back(uint8_t(count >> shift));
    array.insert(array.end(), count, item);
    return array;
  };
  const auto event = [](std::string_view head_hex, const std::vector<uint8_t>& value) {
    auto frame = varn::testing::from_hex(head_hex);
    frame.insert(frame.end(), value.begin(), value.end());
    return frame;
  };
  // Wraps the value in a bin32 header (0xc6) with a four-byte big-endian length.
  const auto message = [&](const std::vector<uint8_t>& value) {
    // {"MessageReceived": {"sender_peer_id": 9, "message": <bin32 of value>}}
    auto frame = varn::testing::from_hex(
        "81af4d657373616765526563656976656482ae73656e6465725f706565725f696409a76d657373616765c6");
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(uint8_t(value.size() >> shift));
    frame.insert(frame.end(), value.begin(), value.end());
    return frame;
  };
  // Arrays around an integer at level 1022 of the message, which sits at
  // level 3 of the event.
  std::vector<uint8_t> deep(1021, 0x91);
  // 1021 arrays plus the integer make 1022 levels. Starting at level 3 of the event, that reaches
  // level 1024, the most allowed, so the message opens inline. too_deep adds one level and stays a
  // binary.
  deep.push_back(0x01);
  std::vector<uint8_t> too_deep = deep;
  too_deep.insert(too_deep.begin(), 0x91);
  // Expected bytes rebuild the binary with the writer's own header rather than the frame's bin32.
  // The room writes a new header for filter output that is no single value, so the frame's header
  // is not kept.
  const auto bin_of = [](const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> bin;
    msgpack::MsgpackWriter(bin).write_bin(bytes);
    return bin;
  };
  const std::vector<uint8_t> two_values = {0x01, 0x02};
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> delivered;  // the event as the program gets it
  };
  // {"Flood": {"data": ...}}
  const char* flood = "81a5466c6f6f6481a464617461";
  // The message inline as the value it decodes to, which is how with_filtered places filter output
  // that is one value.
  const auto message_of = [&](const std::vector<uint8_t>& value) {
    return event(
        "81af4d657373616765526563656976656482ae73656e6465725f706565725f696409a76d657373616765",
        value);
  };
  // Flood has no row, so it passes byte for byte. 4 Mi one-byte items with their 5-byte header
  // stay under the 16 MiB frame limit.
  const Case cases[] = {
      {"4 Mi nils", event(flood, items(0xc0, size_t{4} << 20)),
       event(flood, items(0xc0, size_t{4} << 20))},
      {"4 Mi empty maps", event(flood, items(0x80, size_t{4} << 20)),
       event(flood, items(0x80, size_t{4} << 20))},
      {"4 Mi zeros in a message", message(items(0x00, size_t{4} << 20)),
       message_of(items(0x00, size_t{4} << 20))},
      {"a message 1022 levels deep", message(deep), message_of(deep)},
      {"a message a level deeper", message(too_deep), message_of(bin_of(too_deep))},
      {"a message of two values", message(two_values), message_of(bin_of(two_values))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomRecord record;
    // A fresh record per case, so exactly one event reaches its handler.
    ASSERT_TRUE(deliver_server_event(filter, record.room, record.sockets, c.frame));
    const auto events = record.handler->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::get<ServerMessage>(events[0]).value == c.delivered);
  }
}

// A delivered event counts as unread (until the program takes it); one
// without a JSON form (a key that is nil or NaN) is dropped, as the
// program could not read it.
TEST(DeliverServerEvent, DeliveredEventsCountAsUnreadAndKeysNeedAJsonForm) {
  RoomRecord record;
  PassThroughFilter filter;
  // {"Custom": {nil: 1}}, {"Custom": {NaN: 1}}, {"Custom": {[1]: 1}}.
  for (const char* hex : {"81a6437573746f6d81c001", "81a6437573746f6d81cb7ff800000000000001",
                          "81a6437573746f6d81910101"}) {
    // Each returns success: a frame that scans as one value is never an error, even when
    // filter_server_event drops it for having no JSON form.
    EXPECT_TRUE(
        deliver_server_event(filter, record.room, record.sockets, varn::testing::from_hex(hex)))
        << hex;
  }
  // Dropped events are neither delivered nor counted as unread.
  EXPECT_TRUE(record.handler->events().empty());
  EXPECT_EQ(record.room->unread_events()->count(), 0u);

  // {"Custom": {1: 1.5, true: "x"}}.
  auto frame = varn::testing::from_hex("81a6437573746f6d8201cb3ff8000000000000c3a178");
  EXPECT_TRUE(deliver_server_event(filter, record.room, record.sockets, frame));
  const auto events = record.handler->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& message = std::get<ServerMessage>(events[0]);
  // Integer and boolean keys have a JSON form, written as the text "1" and "true".
  EXPECT_EQ(testing::event_json(message), R"({"Custom":{"1":1.5,"true":"x"}})");
  // The unread count is the delivered bytes plus the fixed overhead deliver_server_event adds for
  // each message.
  EXPECT_EQ(record.room->unread_events()->count(),
            message.value.size() + kUnreadMessageOverheadBytes);
}

}  // namespace
}  // namespace varn::client
