/*
 * Pins every fault's wire code, RFC name and reason text, every stream fault's code, and the
 * fallback name for an out-of-range code, so any change to what peers see fails here.
 */
#include "varn/common/src/h3/error_code.h"

#include <gtest/gtest.h>

#include <utility>

namespace varn::h3 {
namespace {

TEST(ErrorCodeTest, CloseTable) {
  struct Case {
    H3Fault fault;
    uint64_t code;
    std::string_view name;
    std::string_view reason;
  };
  // Codes are written as numbers, not enumerators, so renumbering H3ErrorCode is caught too.
  const Case cases[] = {
      {H3Fault::kControlStreamNotCreated, 0x103, "H3_STREAM_CREATION_ERROR",
       "unable to create control stream"},
      {H3Fault::kSettingsNotSent, 0x101, "H3_GENERAL_PROTOCOL_ERROR",
       "unable to send settings over control"},
      {H3Fault::kMissingSettings, 0x109, "H3_SETTINGS_ERROR",
       "first frame must be a valid settings frame"},
      {H3Fault::kDatagramsDisabled, 0x10a, "H3_MISSING_SETTINGS", "datagrams must be enabled"},
      {H3Fault::kForbiddenControlFrame, 0x105, "H3_FRAME_UNEXPECTED",
       "received forbidden frame in control stream"},
      {H3Fault::kUnknownControlFrame, 0x105, "H3_FRAME_UNEXPECTED",
       "received unknown frame in control stream"},
      {H3Fault::kControlStreamClosed, 0x104, "H3_CLOSED_CRITICAL_STREAM", "control stream closed"},
      {H3Fault::kControlStreamError, 0x106, "H3_FRAME_ERROR", "unexpected error"},
      {H3Fault::kFrameTooLarge, 0x107, "H3_EXCESSIVE_LOAD", "frame too large"},
      {H3Fault::kMultipleControlStreams, 0x103, "H3_STREAM_CREATION_ERROR",
       "multiple control streams per connection"},
      {H3Fault::kSessionClosed, 0x100, "H3_NO_ERROR", "webtransport session was closed"},
      {H3Fault::kReplyNotSent, 0x10d, "H3_REQUEST_INCOMPLETE", "failed sending reply"},
  };
  for (const auto& c : cases) {
    ConnectionClose close = close_for(c.fault);
    // Streaming the reason into each failure message shows which row failed.
    EXPECT_EQ(to_wire(close.code), c.code) << c.reason;
    EXPECT_EQ(to_string(close.code), c.name) << c.reason;
    EXPECT_EQ(close.reason, c.reason);
  }
  const std::pair<StreamFault, uint64_t> stream_cases[] = {
      {StreamFault::kPushStream, 0x103},
      {StreamFault::kUnknownStreamType, 0x103},
      {StreamFault::kDataOnKeptOpenStream, 0x102},
      {StreamFault::kNoInitialHeaders, 0x10d},
      {StreamFault::kForeignSession, 0x10b},
      {StreamFault::kRefusedRequest, 0x100},
      {StreamFault::kUnexpectedRequestFrame, 0x10b},
      {StreamFault::kHelloTooLarge, 0x107},
      {StreamFault::kHelloTimedOut, 0x10d},
      {StreamFault::kMalformedHello, 0x101},
  };
  for (const auto& [fault, code] : stream_cases) {
    // Stream faults have no text, so the failing row is identified by its enumerator's numeric
    // value.
    EXPECT_EQ(to_wire(stream_code_for(fault)), code) << static_cast<int>(fault);
  }
  EXPECT_EQ(to_string(H3ErrorCode::kRequestRejected), "H3_REQUEST_REJECTED");
  EXPECT_EQ(to_wire(H3ErrorCode::kRequestRejected), 0x10bu);
  // 0x10e is one past kRequestIncomplete, the highest enumerator, and must take to_string's
  // fallback.
  EXPECT_EQ(to_string(static_cast<H3ErrorCode>(0x10e)), "unknown");
}

}  // namespace
}  // namespace varn::h3
