#include "varn/common/src/http/url.h"

#include <gtest/gtest.h>

namespace varn::http {
namespace {

TEST(ParseUrl, ReadsAbsoluteUrls) {
  struct Case {
    const char* text;
    Scheme scheme;
    const char* host;
    bool host_is_ip;
    uint16_t port;
    bool port_given;
    const char* target;
    const char* authority;
  };
  const Case cases[] = {
      {"https://gateway.example.com", Scheme::kHttps, "gateway.example.com", false, 443, false, "/",
       "gateway.example.com"},
      {"HTTPS://GateWay.Example.COM:8443/v1/connect?x=1&y=%20#frag", Scheme::kHttps,
       "gateway.example.com", false, 8443, true, "/v1/connect?x=1&y=%20",
       "gateway.example.com:8443"},
      {"http://127.0.0.1:8080/rpc", Scheme::kHttp, "127.0.0.1", true, 8080, true, "/rpc",
       "127.0.0.1:8080"},
      {"http://localhost:80/", Scheme::kHttp, "localhost", false, 80, true, "/", "localhost"},
      {"https://[::1]:4433/a", Scheme::kHttps, "::1", true, 4433, true, "/a", "[::1]:4433"},
      {"https://[2001:db8::7]", Scheme::kHttps, "2001:db8::7", true, 443, false, "/",
       "[2001:db8::7]"},
      {"https://host:/p", Scheme::kHttps, "host", false, 443, false, "/p", "host"},
      {"https://host?q", Scheme::kHttps, "host", false, 443, false, "/?q", "host"},
      {"https://host.:443", Scheme::kHttps, "host.", false, 443, true, "/", "host."},
      {"https://x#only-fragment", Scheme::kHttps, "x", false, 443, false, "/", "x"},
      {"https://a-b_c~d.1x:65535", Scheme::kHttps, "a-b_c~d.1x", false, 65535, true, "/",
       "a-b_c~d.1x:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url) << to_string(url.error());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->host_is_ip, c.host_is_ip);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->port_given, c.port_given);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->authority(), c.authority);
  }
}

TEST(ParseUrl, RefusesWhatItCannotConnectToSafely) {
  const std::pair<const char*, const char*> cases[] = {
      {"gateway.example.com/path", "missing scheme"},
      {"ftp://host/", "unsupported scheme"},
      {"wss://host/", "unsupported scheme"},
      {"https:///path", "empty host"},
      {"https://:443/", "empty host"},
      {"https://user:secret@host/", "credentials in URL are not supported"},
      {"https://ho st/", "host contains characters outside unreserved ASCII"},
      {"https://h%6Fst/", "host contains characters outside unreserved ASCII"},
      {"https://h\xc3\xb6st/", "host contains characters outside unreserved ASCII"},
      {"https://127.1/", "invalid IPv4 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://example.123/", "invalid IPv4 address"},
      {"https://[::1/", "unterminated IPv6 address"},
      {"https://[::g]/", "invalid IPv6 address"},
      {"https://[::1]x/", "unexpected text after IPv6 address"},
      {"https://host:0/", "port out of range"},
      {"https://host:65536/", "port out of range"},
      {"https://host:123456/", "invalid port"},
      {"https://host:8o/", "invalid port"},
      {"https://host/a b", "URL contains characters that must be percent-encoded"},
      {"https://host/a\r\nX-Injected: 1", "URL contains characters that must be percent-encoded"},
      {"https://host/\xc3\xa4", "URL contains characters that must be percent-encoded"},
  };
  for (const auto& [text, detail] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind, HttpErrorKind::kInvalidUrl);
    EXPECT_EQ(url.error().detail, detail);
  }
}

TEST(UrlText, WritesSchemeAuthorityAndTarget) {
  struct Case {
    const char* given;
    const char* text;
  };
  const Case cases[] = {
      {"HTTPS://Gateway.Example.COM", "https://gateway.example.com/"},
      {"https://127.0.0.1:4433", "https://127.0.0.1:4433/"},
      {"http://h:80/rpc?x=1#frag", "http://h/rpc?x=1"},
      {"https://[::1]:443/a", "https://[::1]/a"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.given);
    ASSERT_TRUE(url) << c.given;
    EXPECT_EQ(to_string(*url), c.text);
  }
}

}  // namespace
}  // namespace varn::http
