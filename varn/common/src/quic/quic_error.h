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

  static ConnectionError version_mismatch() { return ConnectionError(Kind::kVersionMismatch); }
  // `reason` may be empty; the text is then the code in hex.
  static ConnectionError transport_error(uint64_t code, std::string reason) {
    return ConnectionError(Kind::kTransportError, code, std::move(reason));
  }
  static ConnectionError closed_by_peer(uint64_t code, std::string reason) {
    return ConnectionError(Kind::kConnectionClosed, code, std::move(reason));
  }
  static ConnectionError application_closed(uint64_t code, std::string reason) {
    return ConnectionError(Kind::kApplicationClosed, code, std::move(reason));
  }
  static ConnectionError reset_by_peer() { return ConnectionError(Kind::kReset); }
  static ConnectionError timed_out() { return ConnectionError(Kind::kTimedOut); }
  static ConnectionError no_answer() { return ConnectionError(Kind::kNoAnswer); }
  static ConnectionError port_unreachable() { return ConnectionError(Kind::kPortUnreachable); }
  // A close of our own; `code` and `reason`, where given, are what the peer
  // was sent.
  static ConnectionError locally_closed(uint64_t code = 0, std::string reason = {}) {
    return ConnectionError(Kind::kLocallyClosed, code, std::move(reason));
  }
  static ConnectionError internal(std::string reason) {
    return ConnectionError(Kind::kInternal, 0, std::move(reason));
  }

  Kind kind = Kind::kLocallyClosed;
  uint64_t code = 0;
  std::string reason;

  // True for a transport error whose code carries a TLS alert, from either
  // side: the handshake failed in TLS.
  bool is_tls_alert() const {
    return (kind == Kind::kTransportError || kind == Kind::kConnectionClosed) &&
           code >= kCryptoErrorFirst && code <= kCryptoErrorLast;
  }

 private:
  explicit ConnectionError(Kind kind, uint64_t code = 0, std::string reason = {})
      : kind(kind), code(code), reason(std::move(reason)) {}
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

  static StreamError stopped(uint64_t code) { return StreamError(Kind::kStopped, code); }
  static StreamError reset(uint64_t code) { return StreamError(Kind::kReset, code); }
  static StreamError connection_lost(ConnectionError connection) {
    return StreamError(Kind::kConnectionLost, 0, std::move(connection));
  }
  static StreamError closed_stream() { return StreamError(Kind::kClosedStream); }
  static StreamError finished_early() { return StreamError(Kind::kFinishedEarly); }

  Kind kind = Kind::kClosedStream;
  uint64_t code = 0;
  ConnectionError connection;

 private:
  explicit StreamError(Kind kind, uint64_t code = 0, ConnectionError connection = {})
      : kind(kind), code(code), connection(std::move(connection)) {}
};

std::string to_string(const StreamError& error);

// Failure to open a stream: the connection is over, or the QUIC stack
// failed (kInternal).
struct OpenStreamError {
  static OpenStreamError connection_lost(ConnectionError connection) {
    return OpenStreamError(std::move(connection));
  }

  ConnectionError connection;

 private:
  explicit OpenStreamError(ConnectionError connection) : connection(std::move(connection)) {}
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

  static DatagramError unsupported_by_peer() { return DatagramError(Kind::kUnsupportedByPeer); }
  static DatagramError too_large() { return DatagramError(Kind::kTooLarge); }
  static DatagramError connection_lost(ConnectionError connection) {
    return DatagramError(Kind::kConnectionLost, std::move(connection));
  }

  Kind kind = Kind::kUnsupportedByPeer;
  ConnectionError connection;

 private:
  explicit DatagramError(Kind kind, ConnectionError connection = {})
      : kind(kind), connection(std::move(connection)) {}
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
  static ConnectError quic_connection(ConnectionError connection) {
    ConnectError error;
    error.code = Code::kQuicConnection;
    error.connection = std::move(connection);
    return error;
  }
  static ConnectError quic_connect(std::string text) {
    return with_text(Code::kQuicConnect, std::move(text));
  }
  static ConnectError quic_configuration(std::string text) {
    return with_text(Code::kQuicConfiguration, std::move(text));
  }
  // The TLS stack offers none of the initial cipher suites QUIC needs.
  static ConnectError no_initial_cipher_suite() { return with_text(Code::kQuicCipherSuite, {}); }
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
  // `text`: the socket error's message.
  static ConnectError io(std::string text) { return with_text(Code::kIo, std::move(text)); }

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
