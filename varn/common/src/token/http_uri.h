// A strict reader of absolute http(s) URIs in the HTTP request-target form
// (RFC 9112 absolute-form, RFC 3986 grammar): scheme "://" authority, then an
// optional path and query. Fragments, user info, empty hosts, empty or
// out-of-range ports, raw spaces and bad percent escapes are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::token {

struct HttpUri {
  std::string text;       // the whole URI as given
  std::string scheme;     // lower-cased: "http" or "https"
  std::string authority;  // as written: "host", "host:port", "[::1]:443"
  std::string host;       // for name lookup: brackets of an IPv6 literal removed
  std::optional<uint16_t> port;
  std::string path_and_query;  // "/" when the URI has neither

  // The port, or the scheme's default (80 for http, 443 for https).
  uint16_t port_or_default() const;
  bool operator==(const HttpUri&) const = default;
};

// Reads `text` as an absolute http or https URI; none when it is not one.
std::optional<HttpUri> parse_http_uri(std::string_view text);

}  // namespace varn::token
