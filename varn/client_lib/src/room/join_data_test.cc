/*
 * Tests the join-data helpers against a RoomRecord holding a room and its join data, with calls
 * built from their JSON text. The expectations show MarkingFilter putting an 'o' before outgoing
 * user data and an 'm' before messages, and refusing once reject is set. Each test checks both
 * what a function returns and what it leaves stored, read under the join-data lock.
 */
#include "varn/client_lib/src/room/join_data.h"

#include <gtest/gtest.h>

#include <limits>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/client_lib/src/room/call_size.h"
#include "varn/client_lib/src/room/testing/room_record.h"
#include "varn/client_lib/src/session/frame_limit.h"

namespace varn::client {
namespace {

using testing::MarkingFilter;
using testing::RoomRecord;

// The all-channels mask, which as a default removes the stored one.
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

// A failed parse records a test failure and yields a Ping, so the remaining checks still run.
Call call_of(std::string_view text) {
  auto call = parse_call_json({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(call) << text;
  return call ? *call : Call(PingCall{});
}

// Keeps the pairs' order, since the expectations compare the stored list in order.
ChannelMaskList masks(std::initializer_list<std::pair<uint32_t, uint64_t>> pairs) {
  ChannelMaskList out;
  for (auto [peer, bits] : pairs) out.push_back({peer, ChannelMask{bits}});
  return out;
}

TEST(PrepareOutgoingCall, SetChannelMasksKeepsOnlyTheDefaultMask) {
  struct Case {
    const char* name;
    ChannelMaskList stored;
    const char* call;
    ChannelMaskList after;
  };
  // The cases trace apply_default_masks: reset empties first, non-zero peers are skipped, and an
  // existing default is replaced in place or, for all channels, swapped with the last entry and
  // popped. A missing default is appended even when it covers all channels.
  const Case cases[] = {
      {"all channels remove the default", masks({{0, 5}}),
       R"({"SetChannelMasks":{"masks":[[0,18446744073709551615]],"reset":false}})", masks({})},
      {"reset clears, other peers are not recorded", masks({{0, 5}, {7, 1}}),
       R"({"SetChannelMasks":{"masks":[[7,1]],"reset":true}})", masks({})},
      {"the default is replaced in place", masks({{7, 1}, {0, 5}, {9, 2}}),
       R"({"SetChannelMasks":{"masks":[[0,3]],"reset":false}})", masks({{7, 1}, {0, 3}, {9, 2}})},
      {"the last entry takes a removed one's place", masks({{0, 5}, {7, 1}, {9, 2}}),
       R"({"SetChannelMasks":{"masks":[[0,18446744073709551615]],"reset":false}})",
       masks({{9, 2}, {7, 1}})},
      {"a missing default is appended", masks({{7, 1}}),
       R"({"SetChannelMasks":{"masks":[[0,4],[0,6]],"reset":false}})", masks({{7, 1}, {0, 6}})},
      {"even when it is all channels", masks({}),
       R"({"SetChannelMasks":{"masks":[[0,18446744073709551615]],"reset":false}})",
       masks({{0, kAll}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloRoom hello;
    hello.channel_masks = c.stored;
    RoomRecord record(hello);
    PassThroughFilter filter;
    Call call = call_of(c.call);
    auto prepared = prepare_outgoing_call(filter, record.room, call);
    ASSERT_TRUE(prepared);
    // Masks change only the stored list; the call itself goes out exactly as parsed.
    EXPECT_EQ(*prepared, call);  // sent as given
    // The stored list is read under the join-data lock, as the code under test writes it.
    auto lock = record.room->lock_join_data();
    EXPECT_EQ(record.room->join_data().channel_masks, c.after);
  }
}

TEST(PrepareOutgoingCall, ChangeSelfStoresPackedUserDataAndSendsItThroughTheFilter) {
  RoomRecord record;
  MarkingFilter filter;
  auto prepared = prepare_outgoing_call(filter, record.room,
                                        call_of(R"({"ChangeSelf":{"user_data":{"a":1}}})"));
  ASSERT_TRUE(prepared);
  // {"a":1} packs as a one-entry fixmap, fixstr "a" and positive fixint 1: that is what is stored,
  // while the sent value has the 'o' mark before it.
  const Bytes packed = {0x81, 0xa1, 'a', 0x01};
  Bytes marked = {'o'};
  marked.insert(marked.end(), packed.begin(), packed.end());
  EXPECT_EQ(std::get<ChangeSelfCall>(*prepared).change.user_data, UserData::binary(marked));
  {
    auto lock = record.room->lock_join_data();
    EXPECT_EQ(record.room->join_data().user_data, UserData::binary(packed));
  }

  // Without user data nothing changes.
  Call tags_only = call_of(R"({"ChangeSelf":{"tags":["x"]}})");
  // The tags-only call is compared whole, showing that it passed by both the room and the filter
  // untouched.
  auto unchanged = prepare_outgoing_call(filter, record.room, tags_only);
  ASSERT_RESULT_OK(unchanged);
  EXPECT_EQ(*unchanged, tags_only);

  // With the filter refusing, the call fails with kFilterRejectedUserData instead of going out.
  filter.reject = true;
  auto refused =
      prepare_outgoing_call(filter, record.room, call_of(R"({"ChangeSelf":{"user_data":2}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RoomError::Kind::kFilterRejectedUserData);

  // A default weak_ptr never locks, standing for a room already gone.
  std::weak_ptr<RoomShared> gone;
  auto abandoned =
      prepare_outgoing_call(filter, gone, call_of(R"({"ChangeSelf":{"user_data":2}})"));
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(to_string(abandoned.error()), "room has been abandoned");
}

TEST(PrepareOutgoingCall, SendMessageSendsThePackedMessageThroughTheFilter) {
  RoomRecord record;
  MarkingFilter filter;
  auto prepared = prepare_outgoing_call(
      filter, record.room, call_of(R"({"SendMessage":{"peer_ids":[4],"message":"hi"}})"));
  ASSERT_TRUE(prepared);
  const auto& message = std::get<SendMessageCall>(*prepared);
  EXPECT_EQ(message.peer_ids, std::vector<uint32_t>{4});
  // The text "hi" packs as fixstr header a2 and its two bytes, behind the 'm' mark.
  EXPECT_EQ(message.message, UserData::binary({'m', 0xa2, 'h', 'i'}));

  filter.reject = true;
  // A refused message fails the call even with no peers named.
  EXPECT_FALSE(prepare_outgoing_call(filter, record.room,
                                     call_of(R"({"SendMessage":{"peer_ids":[],"message":1}})")));
}

TEST(ConnectCycle, PrunesPeerMasksAndTransformsACopyOfTheUserData) {
  HelloRoom hello;
  hello.token = "t";
  // Peers 7 and 9 are pruned by the attempt; the peer-0 default stays.
  hello.channel_masks = masks({{7, 1}, {0, 5}, {9, 2}});
  hello.user_data = UserData::binary({1, 2});
  auto options = json::parse_json(R"({"allow_invalid_hostnames": true})");
  ASSERT_RESULT_OK(options);
  // The options entry is stored among the parameters: the hello must omit it, while "mode" goes
  // through.
  hello.parameters.emplace(std::string(kConnectOptionsKey), *options);
  hello.parameters.emplace("mode", json::JsonValue::string("fast"));
  RoomRecord record(hello);
  MarkingFilter filter;

  auto user_data = prepare_connect_attempt(*record.room, filter);
  ASSERT_TRUE(user_data);
  // The stored bytes 1, 2 come back behind the filter's 'o' mark.
  EXPECT_EQ(*user_data, (Bytes{'o', 1, 2}));
  HelloRoom sent = snapshot_room_join_data(*record.room, *user_data);
  EXPECT_EQ(sent.channel_masks, masks({{0, 5}}));
  EXPECT_EQ(sent.user_data, UserData::binary({'o', 1, 2}));
  EXPECT_EQ(sent.parameters.count(std::string(kConnectOptionsKey)), 0u);
  EXPECT_EQ(sent.parameters.count("mode"), 1u);
  {
    // The stored user data stays clear, the options stay stored.
    auto lock = record.room->lock_join_data();
    EXPECT_EQ(record.room->join_data().user_data, UserData::binary({1, 2}));
    EXPECT_EQ(record.room->join_data().parameters.size(), 2u);
  }
  // Only allow_invalid_hostnames was given, so allow_invalid_certificates decodes as false.
  EXPECT_EQ(read_room_connect_options(*record.room),
            (ConnectOptions{.allow_invalid_certificates = false, .allow_invalid_hostnames = true}));

  filter.reject = true;
  auto refused = prepare_connect_attempt(*record.room, filter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "filter rejected user data");

  HelloRoom structured;
  structured.user_data = UserData::structured(msgpack::MsgValue::uint(1));
  RoomRecord unpacked(structured);
  // The filter still refuses here, yet the error is "not packed": transform_own_user_data rejects
  // structured user data before calling the filter.
  auto unpacked_result = prepare_connect_attempt(*unpacked.room, filter);
  ASSERT_FALSE(unpacked_result);
  EXPECT_EQ(to_string(unpacked_result.error()), "user data not packed");
}

// A hello's user data whose PeerJoined could pass the room stream's limit
// ends the cycle before any attempt; what the filter adds counts.
TEST(ConnectCycle, RefusesUserDataThatCouldNotBeRelayed) {
  // Steps down from the stream's limit to the longest user data that fits with no filter overhead.
  size_t largest = kMaxRoomFrameBytes;
  while (!check_own_user_data_fits_frame(largest, {})) --largest;
  // With MarkingFilter's overhead counted, that longest length fails and one byte less passes;
  // anything over the limit fails too.
  const struct {
    size_t length;
    bool passes;
  } cases[] = {{largest - 1, true}, {largest, false}, {kMaxRoomFrameBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    HelloRoom hello;
    hello.user_data = UserData::binary(Bytes(c.length));
    RoomRecord record(hello);
    MarkingFilter filter;
    auto user_data = prepare_connect_attempt(*record.room, filter);
    if (c.passes) {
      ASSERT_TRUE(user_data);
      // The passing output is one byte longer for the 'o' mark.
      EXPECT_EQ(user_data->size(), c.length + 1);
      continue;
    }
    ASSERT_FALSE(user_data);
    EXPECT_EQ(user_data.error().kind, RoomError::Kind::kUserDataTooLarge);
    // The message names 16 << 20 = 16777216 bytes and the 64 kept for the relay.
    EXPECT_EQ(to_string(user_data.error()),
              "user data is longer than the room stream's limit of 16777216 bytes, less 64 for "
              "the server's relay");
  }
}

TEST(ReadRoomConnectOptions, AbsentOrUndecodableEntryKeepsTheChecksOn) {
  // An empty entry stands for no parameter; the number 5 and an integer for a flag are entries
  // that do not decode, as the expectation of none shows.
  for (const char* entry : {"", R"(5)", R"({"allow_invalid_certificates": 1})"}) {
    SCOPED_TRACE(entry);
    HelloRoom hello;
    if (*entry) {
      auto options = json::parse_json(entry);
      ASSERT_RESULT_OK(options);
      hello.parameters.emplace(std::string(kConnectOptionsKey), *options);
    }
    RoomRecord record(hello);
    EXPECT_EQ(read_room_connect_options(*record.room), std::nullopt);
  }
}

}  // namespace
}  // namespace varn::client
