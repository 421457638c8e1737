#include "varn/common/src/http/proxy.h"

#include <algorithm>

#include "varn/common/src/http/ascii.h"

namespace varn::http {
namespace {

Failure<HttpError> invalid(std::string detail) {
  return Fail(HttpError{HttpErrorKind::kInvalidProxy, std::move(detail)});
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme of `text` (RFC 3986 syntax, before "://"), lower-cased, or ""
// when the text does not start with one.
std::string scheme_of(std::string_view text) {
  const size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0 || !is_alpha(text.front())) return {};
  const std::string_view scheme = text.substr(0, end);
  const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  if (!valid) return {};
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  return lower;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string Proxy::authority() const {
  return bracketed(host) + ":" + std::to_string(port);
}

Result<Proxy, HttpError> parse_proxy(std::string_view text) {
  const std::string scheme = scheme_of(text);
  if (scheme.empty()) return invalid("expected an http:// URL");
  if (scheme == "https") return invalid("https proxies are not supported");
  if (scheme != "http") return invalid("unsupported proxy scheme " + scheme);

  const std::string_view rest = text.substr(scheme.size() + 3);
  // Any '@' means credentials, even one after a '/' that a password holds
  // unencoded: such a proxy URL is refused whole rather than half-read.
  if (rest.find('@') != std::string_view::npos) {
    return invalid("proxy credentials are not supported");
  }
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view after = rest.substr(authority_end);
  if (!after.empty() && after != "/") {
    return invalid("a proxy URL has no path, query or fragment");
  }
  auto url = parse_url(text);
  if (!url) return invalid(url.error().detail);
  return Proxy{std::move(url->host), url->host_is_ip, url->port};
}

std::string redact_url_credentials(std::string_view text) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  // Credentials start after the scheme when there is one, else at once; a
  // "://" inside a password does not count as the end of a scheme.
  const std::string scheme = scheme_of(text);
  size_t start = scheme.empty() ? 0 : scheme.size() + 3;
  if (start > at) start = 0;
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(at);
  return out;
}

std::string connect_authority(const Url& origin) {
  return bracketed(origin.host) + ":" + std::to_string(origin.port);
}

std::string write_connect_request(const Url& origin) {
  const std::string authority = connect_authority(origin);
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

}  // namespace varn::http
