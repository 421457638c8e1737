#include "varn/common/src/http/proxy.h"

#include <gtest/gtest.h>

#include "varn/base/src/testing/result_assert.h"

namespace varn::http {
namespace {

TEST(ParseProxy, ReadsHttpProxyUrls) {
  struct Case {
    const char* text;
    const char* host;
    bool host_is_ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"http://proxy.example", "proxy.example", false, 80},
      {"HTTP://Proxy.Example:3128/", "proxy.example", false, 3128},
      {"http://10.0.0.1:8080", "10.0.0.1", true, 8080},
      {"http://[::1]:3128", "::1", true, 3128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto proxy = parse_proxy(c.text);
    ASSERT_TRUE(proxy) << to_string(proxy.error());
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->host_is_ip, c.host_is_ip);
    EXPECT_EQ(proxy->port, c.port);
  }
  auto bracketed = parse_proxy("http://[::1]:3128");
  ASSERT_RESULT_OK(bracketed);
  EXPECT_EQ(bracketed->authority(), "[::1]:3128");
}

TEST(ParseProxy, RefusesWhatItCannotUseWithoutRepeatingIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "expected an http:// URL"},
      {"proxy.example:3128", "expected an http:// URL"},
      {"user:secret@proxy:3128", "expected an http:// URL"},
      {"://proxy", "expected an http:// URL"},
      {"https://proxy.example:3128", "https proxies are not supported"},
      {"socks5://proxy.example:1080", "unsupported proxy scheme socks5"},
      {"http://user:secret@proxy:3128", "proxy credentials are not supported"},
      {"http://user@proxy", "proxy credentials are not supported"},
      // A password holding '/' must not pass as a host followed by a path.
      {"http://user:se/cret@proxy:3128", "proxy credentials are not supported"},
      {"http://proxy:3128/path", "a proxy URL has no path, query or fragment"},
      {"http://proxy:3128?x=1", "a proxy URL has no path, query or fragment"},
      {"http://proxy:3128#x", "a proxy URL has no path, query or fragment"},
      {"http://proxy:0", "port out of range"},
      {"http://proxy:http", "invalid port"},
      {"http://", "empty host"},
      {"http://pro xy:3128", "host contains characters outside unreserved ASCII"},
  };
  for (const auto& [text, detail] : cases) {
    SCOPED_TRACE(text);
    auto proxy = parse_proxy(text);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().kind, HttpErrorKind::kInvalidProxy);
    EXPECT_EQ(proxy.error().detail, detail);
  }
}

TEST(RedactProxyCredentials, HidesEverythingBeforeTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"not a url", "not a url"},
      {"http://user:secret@proxy:3128", "http://***@proxy:3128"},
      {"HTTP://user@proxy", "HTTP://***@proxy"},
      {"http://us@er:sec@ret@proxy", "http://***@proxy"},
      {"http://user:se/cret@proxy", "http://***@proxy"},
      {"user:secret@proxy:3128", "***@proxy:3128"},
      // "://" inside a password is no scheme.
      {"user:se://cret@proxy", "***@proxy"},
  };
  for (const auto& [text, logged] : cases) {
    EXPECT_EQ(redact_url_credentials(text), logged) << text;
  }
}

TEST(WriteConnectRequest, NamesTheOriginWithItsPort) {
  struct Case {
    const char* url;
    const char* request;
  };
  const Case cases[] = {
      {"https://gateway.example/v1/connect?x=1",
       "CONNECT gateway.example:443 HTTP/1.1\r\nHost: gateway.example:443\r\n\r\n"},
      {"https://10.1.2.3:8443/", "CONNECT 10.1.2.3:8443 HTTP/1.1\r\nHost: 10.1.2.3:8443\r\n\r\n"},
      {"https://[2001:db8::1]/",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(write_connect_request(*url), c.request) << c.url;
  }
}

}  // namespace
}  // namespace varn::http
