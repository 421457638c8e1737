// Absolute http:// and https:// URLs, read into what an HTTP/1.1 client
// needs: where to connect and what to put in the request line and Host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varn/base/src/result.h"
#include "varn/common/src/http/error.h"

namespace varn::http {

enum class Scheme : uint8_t { kHttp, kHttps };

struct Url {
  Scheme scheme = Scheme::kHttps;
  // Lower-case host name, dotted IPv4 address, or IPv6 address without
  // brackets.
  std::string host;
  // True for IPv4 and IPv6 literals: they are connected to directly and
  // never sent as TLS server name indication.
  bool host_is_ip = false;
  uint16_t port = 443;
  // True when the URL names its port; `port` is the scheme's default
  // otherwise, which a caller with another default replaces.
  bool port_given = false;
  // Origin-form request target: path and query, "/" when the URL has none.
  // The fragment is never part of it.
  std::string target = "/";

  // The Host header value: the host (IPv6 in brackets), with ":port" only
  // when the port is not the scheme's default.
  std::string authority() const;
};

// The URL's text: scheme, "://", authority and target, e.g.
// "https://example.com/" or "http://127.0.0.1:8080/rpc?x=1".
std::string to_string(const Url& url);

// Reads an absolute URL. The scheme is "http" or "https" (any case); the
// host is a registered name of unreserved ASCII characters, a dotted IPv4
// address or a bracketed IPv6 address; the port is 1..65535 (default 80 or
// 443). The URL must already be percent-encoded: spaces, control characters
// and non-ASCII bytes are refused, as are credentials ("user@host") and
// percent-encoded or numeric-but-not-IPv4 hosts.
// Errors: kInvalidUrl with the reason.
Result<Url, HttpError> parse_url(std::string_view text);

}  // namespace varn::http
