/*
 * Table tests of parse_http_uri: accepted URIs with every field expected, refused URIs that each
 * break one rule of the reader, and the defaults of port_or_default.
 */
#include "varn/common/src/token/http_uri.h"

#include <gtest/gtest.h>

namespace varn::token {
namespace {

// Shows what is kept and what is normalized. Only the scheme is lower-cased ("Example.COM" stays
// as written). Port 0 and port 65535 are both taken, the query may hold '/' and '?', percent
// escapes stay encoded, and sub-delimiters are valid host characters.
TEST(HttpUriTest, Accepted) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* authority;
    const char* host;
    std::optional<uint16_t> port;
    const char* path_and_query;
  } cases[] = {
      {"https://example.com", "https", "example.com", "example.com", std::nullopt, "/"},
      {"https://example.com:4433", "https", "example.com:4433", "example.com", 4433, "/"},
      {"HTTPS://Example.COM/", "https", "Example.COM", "Example.COM", std::nullopt, "/"},
      {"http://127.0.0.1:0/a/b?x=1&y=/?", "http", "127.0.0.1:0", "127.0.0.1", 0, "/a/b?x=1&y=/?"},
      {"https://[::1]", "https", "[::1]", "::1", std::nullopt, "/"},
      {"https://[2001:db8::7]:65535/p", "https", "[2001:db8::7]:65535", "2001:db8::7", 65535, "/p"},
      {"https://h?q", "https", "h", "h", std::nullopt, "/?q"},
      {"https://a%2Db.example/%41", "https", "a%2Db.example", "a%2Db.example", std::nullopt,
       "/%41"},
      {"https://sub_delims!$&'()*+,;=", "https",
       "sub_delims!$&'()*+,;=", "sub_delims!$&'()*+,;=", std::nullopt, "/"},
  };
  // ASSERT stops the test at the first refused case, because the field checks below would
  // otherwise dereference an empty optional.
  for (const auto& c : cases) {
    auto uri = parse_http_uri(c.text);
    ASSERT_TRUE(uri) << c.text;
    EXPECT_EQ(uri->text, c.text);
    EXPECT_EQ(uri->scheme, c.scheme) << c.text;
    EXPECT_EQ(uri->authority, c.authority) << c.text;
    EXPECT_EQ(uri->host, c.host) << c.text;
    EXPECT_EQ(uri->port, c.port) << c.text;
    EXPECT_EQ(uri->path_and_query, c.path_and_query) << c.text;
  }
}

// The '%' in "ho%st" starts an escape without two hex digits. The last five texts fail on the
// scheme or the "//" before any authority is read.
TEST(HttpUriTest, Refused) {
  for (const char* text : {
           "",
           "https://",
           "https://:443",        // no host
           "https://host:",       // empty port
           "https://host:65536",  // port out of range
           "https://host:123456",
           "https://host:-1",
           "https://host:8a",
           "https://user@host",  // user info
           "https://host name",  // space
           "https://host/a b",
           "https://host/#frag",  // fragment
           "https://host/%4",     // short escape
           "https://host/%zz",
           "https://ho%st",
           "https://[::1",  // open IP literal
           "https://[nonsense]:1",
           "https://[fe80::1%25eth0]",  // zone ids are not request targets
           "https://ho[st",
           "https://host\x7f",
           "https://h\xc3\xa9",  // raw non-ASCII
           "ftp://host",
           "https:host",
           "https:/host",
           "//host",
           "1https://host",
       }) {
    EXPECT_FALSE(parse_http_uri(text)) << text;
  }
}

// Each result is dereferenced without a check, so every text here must parse.
TEST(HttpUriTest, DefaultPorts) {
  EXPECT_EQ(parse_http_uri("https://h")->port_or_default(), 443);
  EXPECT_EQ(parse_http_uri("http://h")->port_or_default(), 80);
  EXPECT_EQ(parse_http_uri("http://h:8080")->port_or_default(), 8080);
}

}  // namespace
}  // namespace varn::token
