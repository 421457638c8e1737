/*
 * Tests the CONNECT path formatting, the exact HEADERS bytes of the request, the classification of
 * response frames and the quoted form of header values. Each is a table of cases compared against
 * the functions of connect_request.h, with expected bytes assembled by the Wire builder.
 */
#include "varn/common/src/h3/connect_request.h"

#include <gtest/gtest.h>

#include "varn/common/src/h3/testing/chunks.h"

namespace varn::h3 {
namespace {

using testing::Bytes;
using testing::Wire;

TEST(ConnectRequestTest, HeadersFrameBytes) {
  const std::string path =
      "/?api-version=v2&version=2.1.0&platform=aarch64-linux&uid=0123456789abcdef";
  // The expected field section is written byte by byte, with literal strings appended between the
  // fixed bytes; the path follows a length byte that must equal its size.
  Bytes block = Wire() << std::initializer_list<uint8_t>{0x00, 0x00, 0xcf, 0xd7, 0x50, 0x01} << "."
                       << std::initializer_list<uint8_t>{0x51, 0x4a} << path
                       << std::initializer_list<uint8_t>{0x27, 0x02} << ":protocol"
                       << std::initializer_list<uint8_t>{0x0c} << "webtransport"
                       << std::initializer_list<uint8_t>{0x5f, 0x4b, 0x04} << "null";
  ASSERT_EQ(path.size(), 0x4au);
  // The frame is type 0x01 followed by a two-byte varint length, 0x40 and then the low byte, which
  // holds only while the block is between 64 and 255 bytes.
  Bytes expected =
      Wire() << std::initializer_list<uint8_t>{0x01, 0x40, static_cast<uint8_t>(block.size())}
             << block;
  ASSERT_GE(block.size(), 64u);  // the length takes two bytes
  Bytes out;
  ASSERT_TRUE(encode_webtransport_connect(path, out));
  EXPECT_EQ(out, expected);

  HeaderBlock head = webtransport_connect_request(path);
  EXPECT_EQ(head.fields.size(), 1u);
  ASSERT_NE(head.fields.first("origin"), nullptr);
  EXPECT_EQ(*head.fields.first("origin"), "null");
}

TEST(ConnectRequestTest, FormatsThePath) {
  // The platform is computed from the same build functions, so the expectations hold on any
  // target; only aarch64 Linux pins its literal value below.
  const std::string platform =
      std::string(build_architecture()) + "-" + std::string(build_operating_system());
  const std::string query_tail = "&version=2.1.0&platform=" + platform + "&uid=U-1";
  struct Case {
    std::string_view address_path;
    ApiVersion version;
    std::optional<std::string> path;
  };
  // The cases cover an empty path and a root path, a dropped query, an allowed tab, control bytes
  // in the path that are rejected, and a control byte inside the dropped query that is not.
  const Case cases[] = {
      {"", ApiVersion::kV2, "/?api-version=v2" + query_tail},
      {"/", ApiVersion::kV2, "/?api-version=v2" + query_tail},
      {"/rooms?x=1", ApiVersion::kV2, "/rooms?api-version=v2" + query_tail},
      {"?x=1", ApiVersion::kV1, "/?api-version=v1" + query_tail},
      {"/a\tb", ApiVersion::kV2, "/a\tb?api-version=v2" + query_tail},
      {"/a\x01", ApiVersion::kV2, std::nullopt},
      {"/a\x7f", ApiVersion::kV2, std::nullopt},
      {"/ok?bad=\x01", ApiVersion::kV2, "/ok?api-version=v2" + query_tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_connect_path(c.address_path, c.version, "2.1.0", "U-1"), c.path)
        << c.address_path;
  }
  // A control byte in the uid is rejected even though the path itself is valid.
  EXPECT_EQ(format_connect_path("/", ApiVersion::kV2, "2.1.0", "bad\nuid"), std::nullopt);
#if defined(__aarch64__) && defined(__linux__)
  EXPECT_EQ(platform, "aarch64-linux");
#endif
}

TEST(ConnectRequestTest, ClassifiesResponses) {
  using K = ConnectResponse::Kind;
  // Each HEADERS case carries an extra regular field to show that only :status is consulted.
  auto headers = [](std::optional<std::string> status) {
    HeadersFrame frame;
    frame.block.pseudo.status = std::move(status);
    frame.block.fields.append("sec-webtransport-http3-draft", "draft02");
    return Frame{frame};
  };
  struct Case {
    const char* name;
    Frame frame;
    ConnectResponse response;
  };
  const Case cases[] = {
      {"200", headers("200"), {K::kAccepted, "200"}},
      {"501", headers("501"), {K::kUnsupportedApiVersion, "501"}},
      {"404", headers("404"), {K::kRejected, "404"}},
      {"2000", headers("2000"), {K::kRejected, "2000"}},
      {"20", headers("20"), {K::kRejected, "20"}},
      {"no status", headers(std::nullopt), {K::kRejected, "444"}},
      {"DATA", DataFrame{{1}}, {K::kRejected, "444"}},
      {"SETTINGS", client_settings(), {K::kRejected, "444"}},
      {"WebTransport frame", WebTransportBidiStreamFrame{0}, {K::kRejected, "444"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_connect_response(c.frame), c.response) << c.name;
  }
}

TEST(ConnectRequestTest, QuotedStatus) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"404", "\"404\""},
      {"444", "\"444\""},
      {"a\"b", "\"a\\\"b\""},
      {"\t~ ", "\"\t~ \""},
      {std::string_view("\x00\x7f\x0a\xff", 4), "\"\\x0\\x7f\\xa\\xff\""},
      {"", "\"\""},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(quoted_header_value(value), quoted);
  EXPECT_EQ(quoted_header_value("404").size(), 5u);
}

}  // namespace
}  // namespace varn::h3
