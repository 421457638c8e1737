/*
 * Tests for parsing and answering a peer's extended CONNECT: semantic-version parsing, reading the
 * :path query into a ConnectTarget, checking request heads against supported api versions,
 * choosing the reply with and without a session, encoding that reply, and choosing what to do with
 * a peer-opened stream's first frame. Most tests are tables of cases run in one loop, with the
 * case text or name streamed into each expectation so that a failure names its case. The reply
 * tests rely on h3::FrameReader to decode what encode_connect_reply wrote.
 */
#include "varn/common/src/webtransport/incoming_connect.h"

#include <gtest/gtest.h>

#include "varn/common/src/h3/frame.h"

namespace varn::webtransport {
namespace {

using h3::ApiVersion;

// Supported-version lists passed as spans: both versions, or only v2, so that a v1 request,
// whether asked for or derived, can be shown to give "501".
constexpr ApiVersion kBoth[] = {ApiVersion::kV1, ApiVersion::kV2};
constexpr ApiVersion kOnlyV2[] = {ApiVersion::kV2};

// A head that check_webtransport_connect accepts as a WebTransport CONNECT; the other tests change
// one pseudo-header at a time to get each refusal.
h3::HeaderBlock connect_request(std::string path) {
  h3::HeaderBlock block;
  block.pseudo.method = "CONNECT";
  block.pseudo.scheme = "https";
  block.pseudo.authority = ".";
  block.pseudo.path = std::move(path);
  block.pseudo.protocol = "webtransport";
  return block;
}

TEST(SemanticVersionTest, AcceptsAndRefuses) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> expected;
  };
  // Both edges of the 64-bit range appear: 2^64-1 parses and 2^64 gives nullopt, so the parser
  // must catch overflow rather than wrap.
  const Case cases[] = {
      {"2.1.0", SemanticVersion{2, 1, 0, "", ""}},
      {"0.0.0", SemanticVersion{}},
      {"1.2.3-alpha.1+build.5", SemanticVersion{1, 2, 3, "alpha.1", "build.5"}},
      {"1.2.3+001", SemanticVersion{1, 2, 3, "", "001"}},  // build ids may lead with 0
      {"18446744073709551615.0.0", SemanticVersion{UINT64_MAX, 0, 0, "", ""}},
      {"18446744073709551616.0.0", std::nullopt},  // above 64 bits
      {"banana", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt},  // numeric pre-release with a leading zero
      {"1.2.3-", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3-a_b", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_semantic_version(c.text), c.expected) << c.text;
  }
}

TEST(ConnectTargetTest, QueryKeysAndDerivedApiVersion) {
  struct Case {
    std::string_view path;
    std::optional<ApiVersion> api;
    SemanticVersion version;
    std::optional<std::string> uid;
  };
  // The path is expected back unchanged in target->path, query included; only the three keys are
  // pulled out, so "platform" and "x" are ignored.
  const Case cases[] = {
      {"/?api-version=v2&version=2.1.0&platform=aarch64-linux&uid=AB-CD",
       ApiVersion::kV2,
       {2, 1, 0, "", ""},
       "AB-CD"},
      // Without api-version the client version decides: major 0 means v1.
      {"/?version=2.1.0", ApiVersion::kV2, {2, 1, 0, "", ""}, std::nullopt},
      {"/?version=0.9.0", ApiVersion::kV1, {0, 9, 0, "", ""}, std::nullopt},
      {"/", ApiVersion::kV1, {}, std::nullopt},
      {"/rooms?x=1", ApiVersion::kV1, {}, std::nullopt},
      {"/?api-version=v3", std::nullopt, {}, std::nullopt},
      {"/?api-version=", std::nullopt, {}, std::nullopt},
      // The first occurrence of each key wins.
      {"/?api-version=v1&api-version=v2&version=1.0.0&version=banana&uid=a&uid=b",
       ApiVersion::kV1,
       {1, 0, 0, "", ""},
       "a"},
      // Form decoding of keys and values.
      {"/?api%2Dversion=v%32&uid=a+b%20c%zz%4", ApiVersion::kV2, {}, "a b c%zz%4"},
      // A key without "=" has an empty value; empty pairs are skipped.
      {"/?&&uid&version=3.0.0", ApiVersion::kV2, {3, 0, 0, "", ""}, ""},
  };
  for (const Case& c : cases) {
    auto target = parse_connect_target(c.path);
    ASSERT_TRUE(target) << c.path;
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->api_version, c.api) << c.path;
    EXPECT_EQ(target->client_version, c.version) << c.path;
    EXPECT_EQ(target->uid, c.uid) << c.path;
  }
}

TEST(ConnectTargetTest, InvalidPaths) {
  // An unparsable "version" makes the whole target invalid (400), while an unknown api-version
  // only gives nullopt (501); control bytes, a space, a tab, DEL, a NUL and "#" all refuse the
  // path.
  const std::string_view cases[] = {
      "/?version=banana",         "/?version=", "", "rooms", "/a b", "/a\tb", "/\x7f", "/a#frag",
      std::string_view("/\0", 2),
  };
  for (std::string_view path : cases) {
    EXPECT_FALSE(parse_connect_target(path)) << path;
  }
}

TEST(CheckConnectTest, RepliesOfAnAcceptorWithAndWithoutSession) {
  // Builds a valid v2 request, then applies `edit` to it, so each case below differs from the
  // valid one in exactly one field.
  auto with = [](auto edit) {
    h3::HeaderBlock block = connect_request("/?api-version=v2");
    edit(block);
    return block;
  };
  struct Case {
    std::string_view name;
    h3::HeaderBlock request;
    std::span<const ApiVersion> supported;
    ConnectReply without_session;
  };
  // Every head that is not a WebTransport CONNECT gets "421" even without a session; a draft02
  // value other than exactly "1" is accepted but gets no draft header.
  const Case cases[] = {
      {"valid", connect_request("/?api-version=v2"), kBoth, {"200"}},
      {"websocket", with([](auto& b) { b.pseudo.protocol = "websocket"; }), kBoth, {"421"}},
      {"no protocol", with([](auto& b) { b.pseudo.protocol.reset(); }), kBoth, {"421"}},
      {"GET", with([](auto& b) { b.pseudo.method = "GET"; }), kBoth, {"421"}},
      {"http", with([](auto& b) { b.pseudo.scheme = "http"; }), kBoth, {"421"}},
      {"no path", with([](auto& b) { b.pseudo.path.reset(); }), kBoth, {"421"}},
      {"v3", connect_request("/?api-version=v3"), kBoth, {"501"}},
      {"v1 unsupported", connect_request("/?api-version=v1"), kOnlyV2, {"501"}},
      {"derived v1 unsupported", connect_request("/?version=0.9.0"), kOnlyV2, {"501"}},
      {"derived v2", connect_request("/?version=2.1.0"), kOnlyV2, {"200"}},
      {"banana", connect_request("/?version=banana"), kBoth, {"400"}},
      {"bad path", connect_request("/a b"), kBoth, {"400"}},
      {"draft02",
       with([](auto& b) { b.fields.append("sec-webtransport-http3-draft02", "1"); }),
       kBoth,
       {"200", true}},
      {"draft02 0",
       with([](auto& b) { b.fields.append("sec-webtransport-http3-draft02", "0"); }),
       kBoth,
       {"200", false}},
      {"draft02 11",
       with([](auto& b) { b.fields.append("sec-webtransport-http3-draft02", "11"); }),
       kBoth,
       {"200", false}},
  };
  for (const Case& c : cases) {
    ConnectCheck check = check_webtransport_connect(c.request, c.supported);
    EXPECT_EQ(reply_for(check, false), c.without_session) << c.name;
    // Holding a session, the acceptor refuses what it would have accepted
    // and gives every other request the same answer; it never says 200.
    ConnectReply with_session = reply_for(check, true);
    EXPECT_NE(with_session.status, "200") << c.name;
    EXPECT_FALSE(with_session.draft02_header) << c.name;
    // With a session, a case that would get "200" gets "421" instead; the others keep their
    // status, e.g. "v3" stays "501" and "banana" stays "400".
    EXPECT_EQ(with_session.status,
              c.without_session.status == "200" ? "421" : c.without_session.status)
        << c.name;
  }
}

// Checks what a kAccepted result carries: the uid and the explicit api version come from the
// query, and the draft flag comes from the header field.
TEST(CheckConnectTest, AcceptedCarriesTargetAndDraftFlag) {
  h3::HeaderBlock request = connect_request("/room?uid=U1&api-version=v1");
  request.fields.append("sec-webtransport-http3-draft02", "1");
  ConnectCheck check = check_webtransport_connect(request, kBoth);
  ASSERT_EQ(check.kind, ConnectCheck::Kind::kAccepted);
  EXPECT_TRUE(check.draft02);
  EXPECT_EQ(check.target.uid, "U1");
  EXPECT_EQ(check.target.api_version, ApiVersion::kV1);
}

TEST(ConnectReplyTest, EncodesOneHeadersFrame) {
  struct Case {
    ConnectReply reply;
    bool draft_header;
  };
  // Each case pairs a reply with whether the encoded block must hold the
  // sec-webtransport-http3-draft field.
  const Case cases[] = {{{"421"}, false}, {{"200", true}, true}, {{"501"}, false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    encode_connect_reply(c.reply, bytes);
    h3::FrameReader reader;
    reader.push(bytes);
    // finish() marks the end of input, so after one HEADERS frame the reader must report
    // EndOfStream; any trailing bytes would make the reply more than one frame.
    reader.finish();
    auto frame = reader.read();
    auto* headers = std::get_if<h3::HeadersFrame>(std::get_if<h3::Frame>(&frame));
    ASSERT_TRUE(headers) << c.reply.status;
    // The pseudo-headers must equal a set holding only :status, so no other pseudo-header may be
    // encoded.
    h3::PseudoHeaders status_only;
    status_only.status = std::string(c.reply.status);
    EXPECT_EQ(headers->block.pseudo, status_only);
    const std::string* draft = headers->block.fields.first("sec-webtransport-http3-draft");
    EXPECT_EQ(draft != nullptr, c.draft_header);
    if (draft) {
      EXPECT_EQ(*draft, "draft02");
    }
    // The draft field is the only regular field ever written: one field with it, none without.
    EXPECT_EQ(headers->block.fields.size(), c.draft_header ? 1u : 0u);
    EXPECT_TRUE(std::holds_alternative<h3::EndOfStream>(reader.read()));
  }
}

TEST(FirstRequestFrameTest, ActionPerFirstFrame) {
  using Kind = FirstFrameAction::Kind;
  struct Case {
    std::string_view name;
    h3::FrameReadResult result;
    std::optional<uint64_t> session;
    Kind kind;
    uint64_t code;
  };
  // A plain request head, used where the test needs any HEADERS frame.
  h3::HeadersFrame headers{connect_request("/")};
  // Session 0 is the acceptor's own session in most cases. A stream header naming session 1, or
  // any session while there is none, resets the send side with 0x10b; one naming session 0 stops
  // the receive side with 0x10d like a request with no head.
  const Case cases[] = {
      {"headers", h3::Frame{headers}, 0, Kind::kCheckRequest, 0},
      {"need more", h3::NeedMoreData{3}, 0, Kind::kWaitForMore, 0},
      {"data first", h3::Frame{h3::DataFrame{{1, 2}}}, 0, Kind::kStopReceiving, 0x10d},
      {"settings first", h3::Frame{h3::Settings{}}, 0, Kind::kStopReceiving, 0x10d},
      {"reserved first", h3::Frame{h3::ReservedFrame{}}, 0, Kind::kStopReceiving, 0x10d},
      {"end", h3::EndOfStream{}, 0, Kind::kStopReceiving, 0x10d},
      {"cut off", h3::FrameError{h3::Incomplete{9}}, 0, Kind::kStopReceiving, 0x10d},
      {"unknown type", h3::FrameError{h3::UnknownFrame{7}}, 0, Kind::kStopReceiving, 0x10d},
      {"foreign session", h3::Frame{h3::WebTransportBidiStreamFrame{1}}, 0, Kind::kResetSending,
       0x10b},
      {"no session yet", h3::Frame{h3::WebTransportBidiStreamFrame{0}}, std::nullopt,
       Kind::kResetSending, 0x10b},
      {"own session", h3::Frame{h3::WebTransportBidiStreamFrame{0}}, 0, Kind::kStopReceiving,
       0x10d},
  };
  for (const Case& c : cases) {
    FirstFrameAction action = first_request_frame_action(c.result, c.session);
    EXPECT_EQ(action.kind, c.kind) << c.name;
    // Only stop and reset actions carry a code, and each of those must name a log event.
    if (c.kind == Kind::kStopReceiving || c.kind == Kind::kResetSending) {
      EXPECT_EQ(h3::to_wire(action.code), c.code) << c.name;
      EXPECT_FALSE(action.log_event.empty()) << c.name;
    }
  }
  // The frame-size outcome is checked on its own because it closes the connection (0x107) through
  // `close` rather than setting `code`.
  FirstFrameAction too_large =
      first_request_frame_action(h3::FrameTooLarge{0x01, uint64_t{1} << 30}, 0);
  EXPECT_EQ(too_large.kind, Kind::kCloseConnection);
  EXPECT_EQ(h3::to_wire(too_large.close.code), 0x107u);
}

}  // namespace
}  // namespace varn::webtransport
