#include "varn/client_lib/src/room/call_size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/base/src/testing/result_assert.h"
#include "varn/client_lib/src/room/join_data.h"
#include "varn/client_lib/src/room/testing/room_record.h"
#include "varn/client_lib/src/session/frame_limit.h"

namespace varn::client {
namespace {

using testing::MarkingFilter;
using testing::RoomRecord;

Call call_of(const std::string& text) {
  auto call = parse_call_json({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_TRUE(call);
  return call ? *call : Call(PingCall{});
}

// The bytes the worker writes for `call`: prepared, then encoded.
size_t sent_size(RoomFilter& filter, Call call) {
  RoomRecord record;
  auto prepared = prepare_outgoing_call(filter, record.room, std::move(call));
  if (!prepared) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(prepared);
    return 0;
  }
  std::vector<uint8_t> bytes;
  msgpack::MsgpackWriter writer(bytes);
  encode_call(*prepared, writer);
  EXPECT_TRUE(writer.status());
  return bytes.size();
}

// A call whose user data or message is a string of `length` bytes, so its
// size on the stream grows by one with each byte.
struct Shape {
  const char* name;
  std::string before, after;
  Call with(size_t length) const { return call_of(before + std::string(length, 'a') + after); }
};

constexpr size_t kMaxCallBytes = kMaxRoomFrameBytes - kRelayMarginBytes;
constexpr const char* kCallRefused =
    "call is longer than the room stream's limit of 16777216 bytes, less 64 for the server's "
    "relay";

// Checked against what the worker really sends: a call that leaves exactly
// the relay's margin of the frame passes, one byte more is refused, with
// and without a filter that grows what it seals (the marking filter adds
// one byte).
TEST(CheckCallFitsFrame, TheLimitIsTheSizeOfThePreparedCallLessTheRelayMargin) {
  const Shape shapes[] = {
      {"message", R"({"SendMessage":{"peer_ids":[7,300],"message":")", R"("}})"},
      {"user data", R"({"ChangeSelf":{"user_data":")", R"(","tags":["t"]}})"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    PassThroughFilter pass_through;
    // Past 65,535 bytes every header has its final width.
    const size_t base = 100'000;
    const size_t clear_at_limit = base + kMaxCallBytes - sent_size(pass_through, shape.with(base));
    // Lengths clear_at_limit - 1, clear_at_limit and clear_at_limit + 1.
    const Call calls[] = {shape.with(clear_at_limit - 1), shape.with(clear_at_limit),
                          shape.with(clear_at_limit + 1)};
    MarkingFilter marking;
    const struct {
      RoomFilter* filter;
      const Call* at_limit;
    } filters[] = {{&pass_through, &calls[1]}, {&marking, &calls[0]}};
    for (const auto& [filter, at_limit] : filters) {
      SCOPED_TRACE(filter == &marking ? "marked" : "clear");
      ASSERT_EQ(sent_size(*filter, *at_limit), kMaxCallBytes);
      EXPECT_TRUE(check_call_fits_frame(*at_limit, filter->seal_overhead()));
      auto refused = check_call_fits_frame(*(at_limit + 1), filter->seal_overhead());
      ASSERT_FALSE(refused);
      EXPECT_EQ(to_string(refused.error()), kCallRefused);
    }
  }
}

// The hello's user data passes exactly when a ChangeSelf of it alone does,
// with the filter's overhead counted once.
TEST(CheckOwnUserDataFitsFrame, PassesWhatAChangeSelfOfItAlonePasses) {
  PassThroughFilter pass_through;
  MarkingFilter marking;
  for (RoomFilter* filter :
       {static_cast<RoomFilter*>(&pass_through), static_cast<RoomFilter*>(&marking)}) {
    SCOPED_TRACE(filter == &marking ? "marked" : "clear");
    const SealOverhead overhead = filter->seal_overhead();
    const auto alone = [](size_t length) {
      ChangeSelfCall change;
      change.change.user_data = UserData::binary(Bytes(length));
      return Call(std::move(change));
    };
    const size_t base = 100'000;
    const size_t at_limit = base + kMaxCallBytes - sent_size(*filter, alone(base));
    ASSERT_EQ(sent_size(*filter, alone(at_limit)), kMaxCallBytes);
    EXPECT_TRUE(check_call_fits_frame(alone(at_limit), overhead));
    EXPECT_TRUE(check_own_user_data_fits_frame(at_limit, overhead));
    EXPECT_FALSE(check_call_fits_frame(alone(at_limit + 1), overhead));
    auto refused = check_own_user_data_fits_frame(at_limit + 1, overhead);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()),
              "user data is longer than the room stream's limit of 16777216 bytes, less 64 for "
              "the server's relay");
    // Small user data passes; user data past what a bin can hold does not.
    EXPECT_TRUE(check_own_user_data_fits_frame(0, overhead));
    EXPECT_FALSE(check_own_user_data_fits_frame(size_t{1} << 33, overhead));
  }
}

// Small calls pass whatever their user data's form; the largest seal
// overhead counts against the limit.
TEST(CheckCallFitsFrame, SmallCallsPassAndOverheadCounts) {
  for (const char* text :
       {R"({"Ping":{"id":7}})", R"({"ChangeSelf":{}})", R"({"SetChannelMasks":{"masks":[[0,3]]}})",
        R"({"SendMessage":{"message":null}})"}) {
    EXPECT_TRUE(check_call_fits_frame(call_of(text), {69, 35})) << text;
  }
  SendMessageCall binary{{1}, UserData::binary(std::vector<uint8_t>(kMaxRoomFrameBytes - 200))};
  EXPECT_TRUE(check_call_fits_frame(binary, {}));
  EXPECT_FALSE(check_call_fits_frame(binary, {0, 200}));
}

}  // namespace
}  // namespace varn::client
