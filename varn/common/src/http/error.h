// Errors of the HTTP/1.1 client: URL, proxy, request, connection, TLS and
// response parsing failures, each with a display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varn::http {

enum class HttpErrorKind : uint8_t {
  kInvalidUrl,       // the URL is not an absolute http:// or https:// URL
  kInvalidProxy,     // the proxy setting is not a usable http:// proxy URL
  kInvalidRequest,   // a method, header name or header value cannot be sent
  kTlsSetup,         // the TLS credentials or session could not be set up
  kResolve,          // the host name did not resolve
  kConnect,          // no TCP connection to any resolved address
  kProxy,            // the proxy did not open a tunnel to the origin
  kTlsHandshake,     // the TLS handshake failed (including verification)
  kIo,               // reading or writing the connection failed
  kInvalidResponse,  // the response does not follow HTTP/1.1
  kTooLarge,         // the response exceeds a configured limit
  kIncomplete,       // the connection ended before the response was complete
  kAbandoned,        // the request was cancelled by its caller
};

struct HttpError {
  HttpErrorKind kind;
  // What went wrong in particular: the library's message, the limit that
  // was exceeded, the offending construct. Never holds request secrets.
  std::string detail;
};

// Display text: a fixed phrase for the kind, then ": " and the detail when
// there is one, e.g. "invalid HTTP response: bad chunk size".
std::string to_string(const HttpError& error);
std::string_view to_string(HttpErrorKind kind);

}  // namespace varn::http
