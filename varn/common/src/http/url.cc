#include "varn/common/src/http/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "varn/common/src/http/ascii.h"

namespace varn::http {
namespace {

Failure<HttpError> invalid(std::string detail) {
  return Fail(HttpError{HttpErrorKind::kInvalidUrl, std::move(detail)});
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Bytes a request target may carry as they are: visible ASCII.
bool is_target_char(char c) {
  return c > 0x20 && c < 0x7f;
}

bool parse_ipv4(const std::string& text) {
  std::array<unsigned char, 4> out;
  return inet_pton(AF_INET, text.c_str(), out.data()) == 1;
}

bool parse_ipv6(const std::string& text) {
  std::array<unsigned char, 16> out;
  return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

}  // namespace

std::string Url::authority() const {
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const uint16_t default_port = scheme == Scheme::kHttps ? 443 : 80;
  if (port != default_port) text += ':' + std::to_string(port);
  return text;
}

std::string to_string(const Url& url) {
  return std::string(url.scheme == Scheme::kHttps ? "https" : "http") + "://" + url.authority() +
         url.target;
}

Result<Url, HttpError> parse_url(std::string_view text) {
  Url url;
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid("missing scheme");
  const std::string_view scheme = text.substr(0, scheme_end);
  if (iequals(scheme, "https")) {
    url.scheme = Scheme::kHttps;
    url.port = 443;
  } else if (iequals(scheme, "http")) {
    url.scheme = Scheme::kHttp;
    url.port = 80;
  } else {
    return invalid("unsupported scheme");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  if (authority.find('@') != std::string_view::npos) {
    return invalid("credentials in URL are not supported");
  }
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    if (!parse_ipv6(url.host)) return invalid("invalid IPv6 address");
    url.host_is_ip = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("unexpected text after IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return invalid("empty host");
    if (!std::all_of(host.begin(), host.end(), is_host_char)) {
      return invalid("host contains characters outside unreserved ASCII");
    }
    url.host.resize(host.size());
    std::transform(host.begin(), host.end(), url.host.begin(), ascii_lower);
    // A host whose last label is numeric can only be an IPv4 address; the
    // resolver would otherwise read forms like "127.1" its own way.
    const size_t last_dot = url.host.find_last_of('.', url.host.size() - 2);
    const std::string_view last_label =
        std::string_view(url.host).substr(last_dot == std::string::npos ? 0 : last_dot + 1);
    const bool numeric_last =
        !last_label.empty() && std::all_of(last_label.begin(), last_label.end(),
                                           [](char c) { return is_digit(c) || c == '.'; });
    if (numeric_last) {
      if (!parse_ipv4(url.host)) return invalid("invalid IPv4 address");
      url.host_is_ip = true;
    }
  }
  if (has_port && !port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), is_digit)) {
      return invalid("invalid port");
    }
    unsigned port = 0;
    for (char c : port_text) port = port * 10 + static_cast<unsigned>(c - '0');
    if (port == 0 || port > 65535) return invalid("port out of range");
    url.port = static_cast<uint16_t>(port);
    url.port_given = true;
  }

  const std::string_view target = rest.substr(0, std::min(rest.find('#'), rest.size()));
  if (!std::all_of(target.begin(), target.end(), is_target_char)) {
    return invalid("URL contains characters that must be percent-encoded");
  }
  if (target.empty() || target.front() != '/') {
    url.target = '/' + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

}  // namespace varn::http
