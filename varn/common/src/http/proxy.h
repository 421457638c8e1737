// The HTTP proxy a client may send all its requests through.
//
// Only plain http:// proxies without credentials: requests to https://
// origins are tunnelled with CONNECT (the TLS session still runs end to end
// with the origin), requests to http:// origins are sent to the proxy with
// their absolute URL as the request target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varn/base/src/result.h"
#include "varn/common/src/http/error.h"
#include "varn/common/src/http/url.h"

namespace varn::http {

struct Proxy {
  // As in Url: lower-case name, dotted IPv4 or IPv6 without brackets.
  std::string host;
  bool host_is_ip = false;
  uint16_t port = 80;

  // "host:port" (IPv6 in brackets), for error texts.
  std::string authority() const;
};

// Reads a proxy setting: "http://host" or "http://host:port", with an
// optional trailing "/"; the port defaults to 80 and the host follows
// parse_url. Error texts never repeat the setting, which may hold a secret.
// Errors: kInvalidProxy when the text is not an http:// URL, names https://
// or another scheme, carries credentials, a path, query or fragment, or has
// an invalid host or port.
Result<Proxy, HttpError> parse_proxy(std::string_view text);

// A URL or proxy setting as it may be logged: any credentials ("user:password@")
// replaced by "***".
std::string redact_url_credentials(std::string_view text);

// "host:port" of `origin`, always with the port, IPv6 in brackets: the
// target of a CONNECT request.
std::string connect_authority(const Url& origin);

// The CONNECT request that opens a tunnel to `origin`: the authority-form
// target and the same Host, nothing else (no credentials, no User-Agent).
std::string write_connect_request(const Url& origin);

}  // namespace varn::http
