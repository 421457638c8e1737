/*
 * Tests the text, source and debug forms of the client's room errors, one table of cases per error
 * type, each error built through its constructor or a named factory. Each case gives the expected
 * display text and the expected source, which is the text of the next error in the chain. Wrapping
 * kinds either prefix the inner text and name it as their source, or pass the inner error's text
 * and source through unchanged. A failing check prints the error's debug form so the case can be
 * found.
 */
#include "varn/client_lib/src/ground/room_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varn::client {
namespace {

using Gw = GatewayError::Kind;
using Se = SessionError::Kind;
using Or = OpenRoomError::Kind;
using Re = RoomError::Kind;

// What a case expects: the error's display text, and the source text that source() returns, which
// is empty when the error ends the chain.
struct Expected {
  std::string text;
  std::optional<std::string> source;
};

// Lower errors stand for errors from outside the client, which have their own text and may have a
// source of their own; kQuicClosed has one, so the tests can check that it reaches the top through
// a wrapper.
const LowerError kIoEof{"unexpected end of file", std::nullopt};
const LowerError kQuicWrite{"stream stopped by peer: error 256", std::nullopt};
const LowerError kQuicClosed{"connection closed", std::string("timed out")};

// Wrapping kinds differ: a Gateway error prefixes "gateway failed with (...)" and names the inner
// text as its source, while kInvalidServerHello and a session error show the lower text and pass
// its source through, so "timed out" comes out two levels up.
TEST(RoomErrorTexts, EachVariantShowsItsTextAndSource) {
  const struct {
    RoomError error;
    Expected expected;
  } cases[] = {
      {RoomError(Re::kAbandoned), {"room has been abandoned", {}}},
      {RoomError::connect("connect timeout"), {"connect timeout", {}}},
      {RoomError(Re::kConnectionLost), {"connection lost", {}}},
      {RoomError(Re::kRequested), {"room closed by user request", {}}},
      {GatewayError{Gw::kRejected, {"no such room", {}}},
       {"gateway failed with (no such room)", "no such room"}},
      {GatewayError{Gw::kInvalidResponse, {}},
       {"gateway failed with (response is not valid)", "response is not valid"}},
      {OpenRoomError::rejected("full"), {"open room was rejected: full", {}}},
      {OpenRoomError(Or::kClosed), {"connection pool is closed", {}}},
      // Transparent wrappers pass the inner error's source through.
      {OpenRoomError(Or::kInvalidServerHello, kIoEof), {"unexpected end of file", {}}},
      {OpenRoomError(SessionError{Se::kConnection, kQuicClosed}),
       {"connection closed", "timed out"}},
      {RoomError(Re::kEncode, LowerError{"failed to read MessagePack data", {}}),
       {"failed to read MessagePack data", {}}},
      {RoomError(Re::kDecode, LowerError{"I/O error while reading marker byte: failed to fill "
                                         "whole buffer",
                                         "failed to fill whole buffer"}),
       {"I/O error while reading marker byte: failed to fill whole buffer",
        "failed to fill whole buffer"}},
      {RoomError(Re::kDecode, LowerError{"depth limit exceeded", {}}),
       {"depth limit exceeded", {}}},
      {RoomError(Re::kUnpackedUserData), {"user data not packed", {}}},
      {RoomError(Re::kFilterRejectedUserData), {"filter rejected user data", {}}},
      {DatagramReadError::invalid_channel(),
       {"invalid datagram (invalid channel)", "invalid channel"}},
      {DatagramReadError::invalid(DatagramReadError::kTrailingBytes),
       {"invalid datagram (trailing bytes)", "trailing bytes"}},
  };
  // Both checks run for every case even if one fails, and the debug form names the variant in the
  // failure output.
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.expected.text) << debug_string(c.error);
    EXPECT_EQ(source(c.error), c.expected.source) << debug_string(c.error);
  }
}

// An OpenRoomError stored in a RoomError must not add its own text or source, so a wrapped error
// reads the same as the bare one.
TEST(RoomErrorTexts, OpenRoomErrorsAreTransparent) {
  // A pool error shows and chains exactly like the open-room error it holds.
  const OpenRoomError inner[] = {
      OpenRoomError::rejected("M"),
      OpenRoomError(Or::kClosed),
      OpenRoomError(Or::kConnect, LowerError{"failed to secure connection because bad cert",
                                             std::string("bad cert")}),
      OpenRoomError(SessionError{Se::kVarIntBoundsExceeded, {}}),
  };
  for (const auto& open : inner) {
    // Copy-initialisation, so this needs an implicit conversion from OpenRoomError to RoomError,
    // which must set the kind to kOpenRoom.
    const RoomError room = open;
    EXPECT_EQ(room.kind, Re::kOpenRoom);
    EXPECT_EQ(to_string(room), to_string(open));
    EXPECT_EQ(source(room), source(open));
  }
}

// kConnection and kClient show the lower error as it is, kJson prefixes "gateway returned invalid
// json; ", and with_http_status appends " (HTTP n)" to the text while the source stays the body's
// failure.
TEST(GatewayErrorTexts, EachVariantShowsItsTextAndSource) {
  // The lower error carries its own source, "dns error", to check that connection and client
  // errors pass it through rather than naming their own text.
  const LowerError http{"error sending request", std::string("dns error")};
  const struct {
    GatewayError error;
    Expected expected;
  } cases[] = {
      {{Gw::kInvalidAuthorizationValue, {"failed to parse header value", {}}},
       {"authorization contains invalid characters", "failed to parse header value"}},
      {{Gw::kConnection, http}, {"error sending request", "dns error"}},
      {{Gw::kClient, http}, {"error sending request", "dns error"}},
      {{Gw::kJson, {"expected value at line 1 column 1", {}}},
       {"gateway returned invalid json; expected value at line 1 column 1",
        "expected value at line 1 column 1"}},
      {{Gw::kInvalidResponse, {}}, {"response is not valid", {}}},
      {{Gw::kRejected, {"token expired", {}}}, {"token expired", {}}},
      // A reply's status follows the failures of its body.
      {GatewayError::json("EOF while parsing a value").with_http_status(404),
       {"gateway returned invalid json; EOF while parsing a value (HTTP 404)",
        "EOF while parsing a value"}},
      {GatewayError::invalid_response().with_http_status(200),
       {"response is not valid (HTTP 200)", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.expected.text) << debug_string(c.error);
    EXPECT_EQ(source(c.error), c.expected.source) << debug_string(c.error);
  }
}

// Session errors show their lower error's text and source; kVarIntBoundsExceeded has no lower
// error and so no source.
TEST(SessionErrorTexts, EachVariantShowsItsTextAndSource) {
  const struct {
    SessionError error;
    Expected expected;
  } cases[] = {
      {{Se::kWrite, kQuicWrite}, {"stream stopped by peer: error 256", {}}},
      {{Se::kConnection, kQuicClosed}, {"connection closed", "timed out"}},
      {{Se::kVarIntBoundsExceeded, {}}, {"value too large for varint encoding", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.expected.text) << debug_string(c.error);
    EXPECT_EQ(source(c.error), c.expected.source) << debug_string(c.error);
  }
}

// The too-large text spells out the limit, so this test also pins kSocketMessageLimitBytes to the
// number in the string.
TEST(SocketSendErrorTexts, ShowLimitAndClosed) {
  EXPECT_EQ(
      to_string(SocketSendError{SocketSendError::Kind::kMessageTooLarge, kSocketMessageLimitBytes}),
      "message can be at most 10485760 bytes long");
  EXPECT_EQ(to_string(SocketSendError{SocketSendError::Kind::kClosed}), "socket closed");
}

// A truncated datagram shows the end-of-buffer text with no source. Marker and data read failures
// wrap that same text as their source. Type mismatch and out-of-range failures have no source.
TEST(DatagramReadErrorTexts, EachVariantShowsItsTextAndSource) {
  using F = ValueReadFailure;
  // The end-of-buffer text, used both as a display text and as a source.
  const std::string eof = "failed to fill whole buffer";
  const struct {
    DatagramReadError error;
    Expected expected;
  } cases[] = {
      {DatagramReadError::truncated(), {eof, {}}},
      {DatagramReadError::invalid(DatagramReadError::kTooManyChannels), {"too many channels", {}}},
      {DatagramReadError::invalid(DatagramReadError::kOnly3dPosition),
       {"only 3d position supported", {}}},
      {DatagramReadError::invalid(DatagramReadError::kTrailingBytes), {"trailing bytes", {}}},
      {DatagramReadError::num_value_read(F::kMarker), {"failed to read MessagePack marker", eof}},
      {DatagramReadError::num_value_read(F::kData), {"failed to read MessagePack data", eof}},
      {DatagramReadError::num_value_read(F::kTypeMismatch),
       {"the type decoded isn't match with the expected one", {}}},
      {DatagramReadError::num_value_read(F::kOutOfRange),
       {"out of range integral type conversion attempted", {}}},
      {DatagramReadError::value_read(F::kMarker), {"failed to read MessagePack marker", eof}},
      {DatagramReadError::value_read(F::kData), {"failed to read MessagePack data", eof}},
      {DatagramReadError::value_read(F::kTypeMismatch),
       {"the type decoded isn't match with the expected one", {}}},
      {DatagramReadError::invalid_channel(), {"invalid channel", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.expected.text) << debug_string(c.error);
    EXPECT_EQ(source(c.error), c.expected.source) << debug_string(c.error);
  }
}

// A debug form nests variant names as Outer(Inner(...)), shows a kind with no value as its bare
// name, quotes string values and shows numbers plainly.
TEST(ErrorDebugForms, NameTheVariantAndItsValue) {
  EXPECT_EQ(debug_string(RoomError(GatewayError{Gw::kRejected, {"M", {}}})),
            "Gateway(Rejected(\"M\"))");
  EXPECT_EQ(debug_string(RoomError(Re::kConnectionLost)), "ConnectionLost");
  EXPECT_EQ(debug_string(RoomError(OpenRoomError(SessionError{Se::kVarIntBoundsExceeded, {}}))),
            "OpenRoom(OpenBiDi(VarIntBoundsExceeded))");
  EXPECT_EQ(debug_string(RoomError(DatagramReadError::value_read(ValueReadFailure::kMarker))),
            "Datagram(ValueRead(InvalidMarkerRead))");
  EXPECT_EQ(debug_string(SocketSendError{SocketSendError::Kind::kMessageTooLarge, 5}),
            "MessageTooLarge(5)");
}

}  // namespace
}  // namespace varn::client
