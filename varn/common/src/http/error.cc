#include "varn/common/src/http/error.h"

namespace varn::http {

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::kInvalidUrl:
      return "invalid URL";
    case HttpErrorKind::kInvalidProxy:
      return "invalid proxy";
    case HttpErrorKind::kInvalidRequest:
      return "invalid HTTP request";
    case HttpErrorKind::kTlsSetup:
      return "TLS setup failed";
    case HttpErrorKind::kResolve:
      return "failed to resolve host";
    case HttpErrorKind::kConnect:
      return "failed to connect";
    case HttpErrorKind::kProxy:
      return "proxy tunnel failed";
    case HttpErrorKind::kTlsHandshake:
      return "TLS handshake failed";
    case HttpErrorKind::kIo:
      return "connection error";
    case HttpErrorKind::kInvalidResponse:
      return "invalid HTTP response";
    case HttpErrorKind::kTooLarge:
      return "HTTP response too large";
    case HttpErrorKind::kIncomplete:
      return "connection closed before the response was complete";
    case HttpErrorKind::kAbandoned:
      return "request abandoned";
  }
  return "unknown HTTP error";
}

std::string to_string(const HttpError& error) {
  std::string text(to_string(error.kind));
  if (!error.detail.empty()) {
    text += ": ";
    text += error.detail;
  }
  return text;
}

}  // namespace varn::http
