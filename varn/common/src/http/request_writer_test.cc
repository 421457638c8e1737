#include "varn/common/src/http/request_writer.h"

#include <gtest/gtest.h>

#include "varn/base/src/testing/result_assert.h"

namespace varn::http {
namespace {

Url url_of(const char* text) {
  auto url = parse_url(text);
  if (!url) {
    ADD_FAILURE() << text << ": " << varn::testing::error_text_of(url);
    return {};
  }
  return *url;
}

TEST(WriteRequest, WritesHeadAndBody) {
  auto bytes = write_request("POST", url_of("https://gw.example:8443/rpc?x=1"), "agent/1.0",
                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                             R"({"a":1})");
  ASSERT_TRUE(bytes) << to_string(bytes.error());
  EXPECT_EQ(*bytes,
            "POST /rpc?x=1 HTTP/1.1\r\n"
            "Host: gw.example:8443\r\n"
            "User-Agent: agent/1.0\r\n"
            "Accept: */*\r\n"
            "Content-Type: application/json\r\n"
            "Authorization: Bearer t\r\n"
            "Content-Length: 7\r\n"
            "Connection: close\r\n"
            "\r\n"
            R"({"a":1})");
}

TEST(WriteRequest, AbsoluteFormNamesTheWholeUrlForAProxy) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://gw.example/rpc?x=1#frag",
       "GET http://gw.example/rpc?x=1 HTTP/1.1\r\nHost: gw.example\r\n"},
      {"http://gw.example:8080",
       "GET http://gw.example:8080/ HTTP/1.1\r\nHost: gw.example:8080\r\n"},
      {"http://[::1]:80/a", "GET http://[::1]/a HTTP/1.1\r\nHost: [::1]\r\n"},
  };
  for (const auto& [url, head] : cases) {
    auto bytes = write_request("GET", url_of(url), "", {}, "", TargetForm::kAbsolute);
    ASSERT_TRUE(bytes) << url;
    EXPECT_EQ(bytes->rfind(head, 0), 0u) << *bytes;
  }
}

TEST(WriteRequest, LengthOnlyWhereABodyIsExpected) {
  struct Case {
    const char* method;
    const char* body;
    bool has_length;
  };
  for (const Case& c : {Case{"GET", "", false}, Case{"POST", "", true}, Case{"PUT", "", true},
                        Case{"GET", "x", true}, Case{"DELETE", "", false}}) {
    SCOPED_TRACE(c.method);
    auto bytes =
        write_request(c.method, url_of("http://h/"), "", {{"Accept", "text/plain"}}, c.body);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->find("Content-Length:") != std::string::npos, c.has_length);
    // A caller's Accept replaces the default; no empty User-Agent is sent.
    EXPECT_EQ(bytes->find("Accept: */*"), std::string::npos);
    EXPECT_EQ(bytes->find("User-Agent"), std::string::npos);
  }
}

TEST(WriteRequest, RefusesFieldsThatWouldCorruptTheHead) {
  const Url url = url_of("https://h/");
  struct Case {
    const char* method;
    std::vector<Header> headers;
    const char* agent;
    const char* detail;
  };
  const Case cases[] = {
      {"PO ST", {}, "a", "invalid method"},
      {"", {}, "a", "invalid method"},
      {"POST", {{"Bad Name", "v"}}, "a", "invalid header name"},
      {"POST", {{"", "v"}}, "a", "invalid header name"},
      {"POST",
       {{"Authorization", "Bearer a\r\nX-Evil: 1"}},
       "a",
       "invalid value of header Authorization"},
      {"POST", {{"Authorization", "Bearer a\nb"}}, "a", "invalid value of header Authorization"},
      {"POST", {{"X", std::string("a\0b", 3)}}, "a", "invalid value of header X"},
      {"POST", {{"X", "a\x7f"}}, "a", "invalid value of header X"},
      {"POST", {}, "agent\r\n", "invalid value of header User-Agent"},
      {"POST", {{"content-length", "5"}}, "a", "header content-length is set by the client"},
      {"POST", {{"Host", "other"}}, "a", "header Host is set by the client"},
      {"POST",
       {{"Transfer-Encoding", "chunked"}},
       "a",
       "header Transfer-Encoding is set by the client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto bytes = write_request(c.method, url, c.agent, c.headers, "");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, HttpErrorKind::kInvalidRequest);
    EXPECT_EQ(bytes.error().detail, c.detail);
  }
  // A tab is allowed inside a value.
  EXPECT_TRUE(write_request("POST", url, "a", {{"X", "a\tb"}}, ""));
}

}  // namespace
}  // namespace varn::http
