// The HTTP/3 error of a WebTransport connect attempt and of session
// operations, and how it becomes the attempt's ConnectError.
#pragma once

#include <cstdint>
#include <string>

#include "varn/common/src/h3/frame.h"
#include "varn/common/src/quic/quic_error.h"

namespace varn::webtransport {

struct H3Error {
  enum class Kind : uint8_t {
    kRejected,               // the response status (`status`)
    kConnection,             // the connection failed (`connection`)
    kSend,                   // a stream write failed (`stream`)
    kFrame,                  // a frame did not read or decode (`frame`)
    kUnsupportedApiVersion,  // the server answered 501
    kVarIntBoundsExceeded,   // a value too large for a varint
  };
  static H3Error rejected(std::string status) {
    H3Error error;
    error.status = std::move(status);
    return error;
  }
  static H3Error connection_failed(quic::ConnectionError connection) {
    H3Error error;
    error.kind = Kind::kConnection;
    error.connection = std::move(connection);
    return error;
  }
  static H3Error send_failed(quic::StreamError stream) {
    H3Error error;
    error.kind = Kind::kSend;
    error.stream = std::move(stream);
    return error;
  }
  static H3Error frame_failed(h3::FrameError frame) {
    H3Error error;
    error.kind = Kind::kFrame;
    error.frame = std::move(frame);
    return error;
  }
  static H3Error unsupported_api_version() {
    H3Error error;
    error.kind = Kind::kUnsupportedApiVersion;
    return error;
  }
  static H3Error var_int_bounds_exceeded() {
    H3Error error;
    error.kind = Kind::kVarIntBoundsExceeded;
    return error;
  }

  Kind kind = Kind::kRejected;
  std::string status;
  quic::ConnectionError connection;
  quic::StreamError stream;
  h3::FrameError frame = h3::Incomplete{0};
};

// kRejected: the status in its debug form ("\"404\""); kConnection, kSend,
// kFrame: the wrapped error's text; "server does not support api version";
// "value too large for varint encoding".
std::string to_string(const H3Error& error);

// The ConnectError kWebTransport carrying `error`.
quic::ConnectError to_connect_error(const H3Error& error);

}  // namespace varn::webtransport
