/*
 * Renders the QUIC client's error values as readable text and builds the connect error for a
 * failed handshake. Each to_string switches on the error's kind or code. Stream, open-stream and
 * datagram errors that wrap a lost connection put the connection's own text after "connection
 * lost: ". Transport codes print in hex and application codes in decimal, and a non-empty reason
 * is appended in parentheses.
 */
#include "varn/common/src/quic/quic_error.h"

#include <cstdio>

namespace varn::quic {
namespace {

std::string hex(uint64_t value) {
  char buf[24];
  // A 64-bit value needs at most 16 hex digits plus the prefix and the terminator, 19 bytes in
  // all, so the 24-byte buffer never truncates.
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string with_reason(std::string head, const std::string& reason) {
  if (!reason.empty()) head += " (" + reason + ")";
  return head;
}

std::string stream_index_text(uint64_t stream_id) {
  // Bit 0: initiator (0 client, 1 server); bit 1: direction (0 bi, 1 uni).
  std::string text = (stream_id & 1) ? "server " : "client ";
  text += (stream_id & 2) ? "uni" : "bi";
  // The remaining bits are the stream's index among streams of its kind. Example: id 7 gives
  // server unidirectional stream 1.
  text += "directional stream " + std::to_string(stream_id >> 2);
  return text;
}

}  // namespace

std::string to_string(const ConnectionError& error) {
  using Kind = ConnectionError::Kind;
  switch (error.kind) {
    case Kind::kVersionMismatch:
      return "peer doesn't implement any supported version";
    case Kind::kTransportError:
      // A transport error we raised shows only its reason when it has one, and the code is left
      // out.
      if (!error.reason.empty()) return error.reason;
      return "transport error " + hex(error.code);
    case Kind::kConnectionClosed:
      return with_reason("closed by peer: " + hex(error.code), error.reason);
    case Kind::kApplicationClosed:
      return with_reason("closed by peer: " + std::to_string(error.code), error.reason);
    case Kind::kReset:
      return "reset by peer";
    case Kind::kTimedOut:
      return "timed out";
    case Kind::kNoAnswer:
      return "no answer from peer";
    case Kind::kPortUnreachable:
      return "peer port unreachable";
    case Kind::kLocallyClosed:
      // A close of our own names its reason where one was recorded.
      if (error.reason.empty()) return "closed";
      return with_reason("closed: " + hex(error.code), error.reason);
    case Kind::kInternal:
      return with_reason("internal error", error.reason);
  }
  // Reached only for a kind value outside the enumerators, since every case above returns.
  return "connection error";
}

std::string to_string(const StreamError& error) {
  using Kind = StreamError::Kind;
  switch (error.kind) {
    case Kind::kStopped:
      return "sending stopped by peer: error " + std::to_string(error.code);
    case Kind::kReset:
      return "stream reset by peer: error " + std::to_string(error.code);
    case Kind::kConnectionLost:
      return "connection lost: " + to_string(error.connection);
    case Kind::kClosedStream:
      return "closed stream";
    case Kind::kFinishedEarly:
      return "stream finished early";
  }
  return "stream error";
}

std::string to_string(const OpenStreamError& error) {
  return "connection lost: " + to_string(error.connection);
}

std::string to_string(const DatagramError& error) {
  using Kind = DatagramError::Kind;
  switch (error.kind) {
    case Kind::kUnsupportedByPeer:
      return "datagrams not supported by peer";
    case Kind::kTooLarge:
      return "datagram too large";
    case Kind::kConnectionLost:
      return "connection lost: " + to_string(error.connection);
  }
  return "datagram error";
}

ConnectError ConnectError::from_handshake(ConnectionError error) {
  // Anything other than a transport error or a peer transport close with a code in the crypto
  // range keeps the connection's own text.
  if (!error.is_tls_alert()) return quic_connection(std::move(error));
  ConnectError out = with_text(
      Code::kTlsHandshake,
      error.reason.empty() ? "TLS alert " + std::to_string(error.code & 0xff) : error.reason);
  // Keeps the raw kind and code available beside the TLS text.
  out.connection = std::move(error);
  return out;
}

std::string to_string(const ConnectError& error) {
  using Code = ConnectError::Code;
  switch (error.code) {
    case Code::kUnreachable:
      return "network unreachable";
    case Code::kQuicConnection:
      return to_string(error.connection);
    case Code::kQuicCipherSuite:
      // The specific flag picks the message; no_initial_cipher_suite leaves it false, which gives
      // the second text.
      return error.specific ? "invalid cipher suite specified" : "no initial cipher suite found";
    case Code::kTlsHandshake:
      return "failed to secure connection because " + error.text;
    case Code::kWrongSessionId:
      return "webtransport session id was not 0 but " + stream_index_text(error.stream_id);
    case Code::kInvalidPath:
      return "'" + error.text + "' can not be encoded as path";
    case Code::kUnsupportedApiVersion:
      return "server does not support any if the offered api versions";
    case Code::kNotImplemented:
      return "client does not support the api version";
    // These codes carry their whole message in text, which is printed as is.
    case Code::kQuicConnect:
    case Code::kQuicConfiguration:
    case Code::kWebTransport:
    case Code::kInvalidServerName:
    case Code::kIo:
      return error.text;
  }
  return "connect error";
}

}  // namespace varn::quic
