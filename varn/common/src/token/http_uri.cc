/*
 * Checks and splits an absolute http or https URI in one forward pass: parse_http_uri reads the
 * scheme up to the first colon, then the authority up to the first '/' or '?', then the path and
 * the query. Each piece is tested against character classes built from the small predicates above.
 * Percent escapes are accepted wherever all_allowed is used but are never decoded, so every stored
 * field keeps its escapes as written. valid_host fills HttpUri::host, and a bracketed host must
 * also pass inet_pton as IPv6.
 */
#include "varn/common/src/token/http_uri.h"

#include <arpa/inet.h>

#include <algorithm>

namespace varn::token {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether every character of `text` is allowed by `allowed` or is part of a
// well-formed percent escape.
template <class Allowed>
bool all_allowed(std::string_view text, Allowed allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A '%' needs two hex digits after it. In "/%4", i is 1 and i + 2 equals the size 3, so the
      // text is refused. Skipping two moves past the digits so they are not checked again as plain
      // characters.
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool is_pchar(char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
}

bool valid_host(std::string_view host, std::string& lookup_host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // IP-literal: only IPv6 addresses (no zone ids, no IPvFuture).
    if (host.size() < 3 || host.back() != ']') return false;
    // Strips the brackets. inet_pton refuses what is not a plain IPv6 address, so "[nonsense]" and
    // a zone id such as "[fe80::1%25eth0]" fail here.
    std::string address(host.substr(1, host.size() - 2));
    in6_addr parsed;
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
    lookup_host = std::move(address);
    return true;
  }
  // IPv4 addresses are reg-names as far as the characters go.
  if (!all_allowed(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); })) return false;
  lookup_host = std::string(host);
  return true;
}

}  // namespace

uint16_t HttpUri::port_or_default() const {
  if (port) return *port;
  // Any scheme other than "http" gets 443. parse_http_uri only ever stores "http" or "https".
  return scheme == "http" ? 80 : 443;
}

std::optional<HttpUri> parse_http_uri(std::string_view text) {
  HttpUri uri;
  uri.text = std::string(text);

  // scheme "://"
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  uri.scheme = std::string(scheme);
  // Adding 32 maps ASCII 'A'..'Z' to 'a'..'z', so "HTTPS" compares equal to "https"; every other
  // byte is left as it is.
  std::transform(uri.scheme.begin(), uri.scheme.end(), uri.scheme.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (uri.scheme != "http" && uri.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  // "https:host" and "https:/host" both fail here: only the form with "//" and an authority is
  // taken.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  // authority = host [ ":" port ], ending at the path or the query
  size_t authority_end = rest.find_first_of("/?");
  // With no '/' or '?', the authority runs to the end of the text and tail is empty.
  std::string_view authority = rest.substr(0, std::min(authority_end, rest.size()));
  std::string_view tail = rest.substr(authority.size());
  // RFC 9110 (4.2.4): user info in http(s) URIs is an error.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  uri.authority = std::string(authority);
  std::string_view host = authority;
  size_t port_colon = authority.rfind(':');
  // The last colon marks a port only if no ']' follows it. In "[::1]" the last colon is inside the
  // brackets, so there is no port. In "[2001:db8::7]:65535" the ']' comes before that colon.
  if (port_colon != std::string_view::npos &&
      authority.find(']', port_colon) == std::string_view::npos) {
    std::string_view port = authority.substr(port_colon + 1);
    host = authority.substr(0, port_colon);
    // At most five digits keeps the value below 100000, so it cannot overflow before the range
    // check. Leading zeros pass, while "-1" and "8a" fail the digit test.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    uri.port = static_cast<uint16_t>(value);
  }
  if (!valid_host(host, uri.host)) return std::nullopt;

  // path-abempty [ "?" query ]; no fragment in a request target
  size_t query_start = tail.find('?');
  std::string_view path = tail.substr(0, std::min(query_start, tail.size()));
  // '#', raw spaces, DEL and non-ASCII bytes fall in no allowed class, so fragments and such
  // characters are refused in the path and in the query.
  if (!all_allowed(path, [](char c) { return is_pchar(c) || c == '/'; })) return std::nullopt;
  if (query_start != std::string_view::npos) {
    std::string_view query = tail.substr(query_start + 1);
    if (!all_allowed(query, [](char c) { return is_pchar(c) || c == '/' || c == '?'; })) {
      return std::nullopt;
    }
  }
  uri.path_and_query =
      tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return uri;
}

}  // namespace varn::token
