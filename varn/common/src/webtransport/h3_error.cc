/*
 * Turns an H3Error into text chosen by its kind, handing the wrapped error to its own to_string,
 * and wraps that text as a WebTransport ConnectError.
 */
#include "varn/common/src/webtransport/h3_error.h"

#include "varn/common/src/h3/connect_request.h"

namespace varn::webtransport {

std::string to_string(const H3Error& error) {
  switch (error.kind) {
    case H3Error::Kind::kRejected:
      // The status comes out quoted, so 404 reads as "404".
      return h3::quoted_header_value(error.status);
    case H3Error::Kind::kConnection:
      return quic::to_string(error.connection);
    case H3Error::Kind::kSend:
      return quic::to_string(error.stream);
    case H3Error::Kind::kFrame:
      return h3::to_string(error.frame);
    case H3Error::Kind::kUnsupportedApiVersion:
      return "server does not support api version";
    case H3Error::Kind::kVarIntBoundsExceeded:
      return "value too large for varint encoding";
  }
  // Reached only for a kind value outside the enumerators.
  return "unknown error";
}

quic::ConnectError to_connect_error(const H3Error& error) {
  return quic::ConnectError::web_transport(to_string(error));
}

}  // namespace varn::webtransport
