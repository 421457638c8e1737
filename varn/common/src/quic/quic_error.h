// Error values of the QUIC client: why a connection ended, why a stream
// operation or a datagram send failed, and why a connect attempt failed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace varn::quic {

// First and last transport error code that carries a TLS alert
// (CRYPTO_ERROR, RFC 9000, section 20.1).
inline constexpr uint64_t kCryptoErrorFirst = 0x100;
inline constexpr uint64_t kCryptoErrorLast = 0x1ff;

// Why a connection is over. Once a connection has one, every later operation
// on it fails with it.
struct ConnectionError {
  enum class Kind : uint8_t {
    kVersionMismatch,    // the server speaks no version we do
    kTransportError,     // we closed it for a transport error (code, reason)
    kConnectionClosed,   // the peer closed it with a transport error
    kApplicationClosed,  // the peer closed it with an application code
    kReset,              // the peer sent a stateless reset
    kTimedOut,           // idle timeout, or the handshake did not finish in time
    kNoAnswer,           // the peer left our packets unacknowledged too long
    kPortUnreachable,    // the peer's port was reported unreachable, again and again
    kLocallyClosed,      // we closed it with close()
    kInternal,           // the QUIC stack failed (out of memory, ...)
  };
  ConnectionError() = default;
  explicit ConnectionError(Kind kind, uint64_t code = 0, std::string reason = {})
      : kind(kind), code(code), reason(std::move(reason)) {}

  Kind kind = Kind::kLocallyClosed;
  uint64_t code = 0;
  std::string reason;

  // True for a transport error whose code carries a TLS alert, from either
  // side: the handshake failed in TLS.
  bool is_tls_alert() const {
    return (kind == Kind::kTransportError || kind == Kind::kConnectionClosed) &&
           code >= kCryptoErrorFirst && code <= kCryptoErrorLast;
  }
};

// "timed out", "closed", "reset by peer", "closed by peer: 42 (bye)", ...
std::string to_string(const ConnectionError& error);

// Failure of a stream read or write.
struct StreamError {
  enum class Kind : uint8_t {
    kStopped,         // the peer asked us to stop sending (code)
    kReset,           // the peer reset the stream it was sending (code)
    kConnectionLost,  // the connection ended (connection)
    kClosedStream,    // the stream was already finished, reset or stopped by us
    kFinishedEarly,   // the stream ended before the bytes asked for
  };
  StreamError() = default;
  explicit StreamError(Kind kind, uint64_t code = 0, ConnectionError connection = {})
      : kind(kind), code(code), connection(std::move(connection)) {}

  Kind kind = Kind::kClosedStream;
  uint64_t code = 0;
  ConnectionError connection;
};

std::string to_string(const StreamError& error);

// Failure to open a stream.
struct OpenStreamError {
  ConnectionError connection;
};

std::string to_string(const OpenStreamError& error);

// Failure of a datagram send.
struct DatagramError {
  enum class Kind : uint8_t {
    kUnsupportedByPeer,  // the peer takes no datagrams (or has not said yet)
    kTooLarge,           // larger than max_datagram_size() allows now
    kConnectionLost,     // the connection ended (connection)
  };
  DatagramError() = default;
  explicit DatagramError(Kind kind, ConnectionError connection = {})
      : kind(kind), connection(std::move(connection)) {}

  Kind kind = Kind::kUnsupportedByPeer;
  ConnectionError connection;
};

std::string to_string(const DatagramError& error);

// Why a connect attempt failed. Tags keep the order of the room client's
// error vocabulary; the session layer fills in the tags this layer never
// produces.
struct ConnectError {
  enum class Code : uint8_t {
    kUnreachable = 0,
    kQuicConnect = 1,        // the transport refused to start (text)
    kQuicConnection = 2,     // handshake failed other than by TLS, or timed out (connection)
    kQuicConfiguration = 3,  // (text)
    kQuicCipherSuite = 4,    // (specific)
    kWebTransport = 5,       // the HTTP/3 part failed (text: its display text)
    kTlsHandshake = 6,       // TLS alert during the handshake (text: the reason)
    kInvalidServerName = 7,  // host lookup failed (text: the lookup error)
    kIo = 8,                 // local socket could not be made (text)
    kWrongSessionId = 9,     // (stream_id)
    kInvalidPath = 10,       // (text)
    kUnsupportedApiVersion = 11,
    kNotImplemented = 12,
  };
  Code code = Code::kUnreachable;
  std::string text;
  ConnectionError connection;
  bool specific = false;
  uint64_t stream_id = 0;

  // The error for a handshake that ended with `error`: kTlsHandshake for a
  // TLS alert, kQuicConnection otherwise.
  static ConnectError from_handshake(ConnectionError error);
  // `text`: the HTTP/3 error's display text.
  static ConnectError web_transport(std::string text) {
    return with_text(Code::kWebTransport, std::move(text));
  }
  static ConnectError invalid_server_name(std::string text) {
    return with_text(Code::kInvalidServerName, std::move(text));
  }
  static ConnectError invalid_path(std::string text) {
    return with_text(Code::kInvalidPath, std::move(text));
  }

 private:
  static ConnectError with_text(Code code, std::string text) {
    ConnectError error;
    error.code = code;
    error.text = std::move(text);
    return error;
  }
};

std::string to_string(const ConnectError& error);

}  // namespace varn::quic
