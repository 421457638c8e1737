/*
 * Checks the error values' texts and the handshake split with tables of cases. Each case pairs an
 * error, built by a factory or by hand, with its expected kind or code and its exact text. One
 * test covers every connection error kind, one the connect error codes, one the edges of the TLS
 * alert range in from_handshake, and one the stream, datagram and open-stream texts. Comparing the
 * kind as well as the text also checks that each factory sets the tag it names.
 */
#include "varn/common/src/quic/quic_error.h"

#include <gtest/gtest.h>

namespace varn::quic {
namespace {

using Code = ConnectError::Code;

// For the tags only the room client produces, which have no factory here.
ConnectError connect_error(Code code) {
  // Leaves text, connection, specific and stream_id at their defaults, so only the code decides
  // the text.
  ConnectError error;
  error.code = code;
  return error;
}

TEST(QuicErrorTest, ConnectionErrorTexts) {
  struct Case {
    ConnectionError error;
    ConnectionError::Kind kind;
    const char* text;
  } cases[] = {
      {ConnectionError::version_mismatch(), ConnectionError::Kind::kVersionMismatch,
       "peer doesn't implement any supported version"},
      {ConnectionError::transport_error(0xa, "frame encoding"),
       ConnectionError::Kind::kTransportError, "frame encoding"},
      {ConnectionError::transport_error(0xa, ""), ConnectionError::Kind::kTransportError,
       "transport error 0xa"},
      {ConnectionError::closed_by_peer(0x178, "no alpn"), ConnectionError::Kind::kConnectionClosed,
       "closed by peer: 0x178 (no alpn)"},
      {ConnectionError::application_closed(42, "bye"), ConnectionError::Kind::kApplicationClosed,
       "closed by peer: 42 (bye)"},
      {ConnectionError::application_closed(0, ""), ConnectionError::Kind::kApplicationClosed,
       "closed by peer: 0"},
      {ConnectionError::reset_by_peer(), ConnectionError::Kind::kReset, "reset by peer"},
      {ConnectionError::timed_out(), ConnectionError::Kind::kTimedOut, "timed out"},
      {ConnectionError::no_answer(), ConnectionError::Kind::kNoAnswer, "no answer from peer"},
      {ConnectionError::port_unreachable(), ConnectionError::Kind::kPortUnreachable,
       "peer port unreachable"},
      {ConnectionError::locally_closed(), ConnectionError::Kind::kLocallyClosed, "closed"},
      {ConnectionError::locally_closed(0x10c, "frame too large"),
       ConnectionError::Kind::kLocallyClosed, "closed: 0x10c (frame too large)"},
      {ConnectionError::internal("ERR_NOMEM"), ConnectionError::Kind::kInternal,
       "internal error (ERR_NOMEM)"},
  };
  for (const Case& c : cases) {
    // Streaming the text labels a failure with the case it came from.
    EXPECT_EQ(c.error.kind, c.kind) << c.text;
    // The transport error cases cover both paths: a reason replaces the hex code entirely, and an
    // empty reason falls back to the code. An empty application reason drops the parentheses.
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

TEST(QuicErrorTest, ConnectErrorTexts) {
  // No factory sets stream_id or specific, so both errors are built by hand. For id 7, binary 111,
  // the two low bits give server and unidirectional, and 7 >> 2 gives index 1.
  ConnectError wrong_session = connect_error(Code::kWrongSessionId);
  wrong_session.stream_id = 7;  // server-initiated unidirectional, index 1
  // With specific set to true, the cipher suite text switches to the invalid-suite message, the
  // branch that no_initial_cipher_suite does not reach.
  ConnectError specific_suite = connect_error(Code::kQuicCipherSuite);
  specific_suite.specific = true;

  struct Case {
    ConnectError error;
    Code code;
    const char* text;
  } cases[] = {
      {connect_error(Code::kUnreachable), Code::kUnreachable, "network unreachable"},
      {ConnectError::no_initial_cipher_suite(), Code::kQuicCipherSuite,
       "no initial cipher suite found"},
      {specific_suite, Code::kQuicCipherSuite, "invalid cipher suite specified"},
      {ConnectError::quic_connection(ConnectionError::timed_out()), Code::kQuicConnection,
       "timed out"},
      {ConnectError::quic_connect("ERR_INVALID_ARGUMENT"), Code::kQuicConnect,
       "ERR_INVALID_ARGUMENT"},
      {ConnectError::quic_configuration("no CA certificates"), Code::kQuicConfiguration,
       "no CA certificates"},
      {ConnectError::web_transport("\"404\""), Code::kWebTransport, "\"404\""},
      {wrong_session, Code::kWrongSessionId,
       "webtransport session id was not 0 but server unidirectional stream 1"},
      {ConnectError::invalid_path("/a\x01"), Code::kInvalidPath,
       "'/a\x01' can not be encoded as path"},
      {connect_error(Code::kUnsupportedApiVersion), Code::kUnsupportedApiVersion,
       "server does not support any if the offered api versions"},
      {connect_error(Code::kNotImplemented), Code::kNotImplemented,
       "client does not support the api version"},
      {ConnectError::invalid_server_name("Name or service not known"), Code::kInvalidServerName,
       "Name or service not known"},
      {ConnectError::io("Address family not supported"), Code::kIo, "Address family not supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.text;
    // kQuicConnection prints the wrapped connection error's text, so a timed-out connection reads
    // just "timed out".
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

// Walks the edges of the crypto range. Codes 0x100 through 0x1ff become kTlsHandshake only for our
// transport errors and peer transport closes. Codes 0xff and 0x200 stay kQuicConnection, and so
// does 0x100 under an application or local close.
TEST(QuicErrorTest, HandshakeFailuresSplitOnTlsAlerts) {
  struct Case {
    ConnectionError error;
    Code code;
    const char* text;
  } cases[] = {
      // Our own TLS stack refused the certificate (alert 42, bad_certificate).
      {ConnectionError::transport_error(0x12a, "The certificate is NOT trusted."),
       Code::kTlsHandshake, "failed to secure connection because The certificate is NOT trusted."},
      // The server sent a TLS alert (no_application_protocol, 120).
      {ConnectionError::closed_by_peer(0x178, ""), Code::kTlsHandshake,
       "failed to secure connection because TLS alert 120"},
      {ConnectionError::closed_by_peer(0x1ff, "x"), Code::kTlsHandshake,
       "failed to secure connection because x"},
      // Just outside the alert range, and non-transport closes.
      {ConnectionError::closed_by_peer(0x200, "y"), Code::kQuicConnection,
       "closed by peer: 0x200 (y)"},
      {ConnectionError::closed_by_peer(0xff, ""), Code::kQuicConnection, "closed by peer: 0xff"},
      {ConnectionError::application_closed(0x100, "app"), Code::kQuicConnection,
       "closed by peer: 256 (app)"},
      {ConnectionError::locally_closed(0x100, "ours"), Code::kQuicConnection,
       "closed: 0x100 (ours)"},
      {ConnectionError::timed_out(), Code::kQuicConnection, "timed out"},
  };
  for (const Case& c : cases) {
    // from_handshake takes its argument by value, so c.error stays intact for the comparisons
    // below.
    ConnectError error = ConnectError::from_handshake(c.error);
    EXPECT_EQ(error.code, c.code) << c.text;
    // An empty peer reason yields "TLS alert" plus the low byte, so 0x178 gives 120. A non-empty
    // reason, ours or the peer's, is used word for word.
    EXPECT_EQ(to_string(error), c.text);
    // The connection error stays with the connect error either way.
    EXPECT_EQ(error.connection.kind, c.error.kind) << c.text;
    EXPECT_EQ(error.connection.code, c.error.code) << c.text;
  }
}

TEST(QuicErrorTest, StreamAndDatagramTexts) {
  struct StreamCase {
    StreamError error;
    StreamError::Kind kind;
    const char* text;
  } stream_cases[] = {
      {StreamError::stopped(5), StreamError::Kind::kStopped, "sending stopped by peer: error 5"},
      {StreamError::reset(9), StreamError::Kind::kReset, "stream reset by peer: error 9"},
      {StreamError::connection_lost(ConnectionError::reset_by_peer()),
       StreamError::Kind::kConnectionLost, "connection lost: reset by peer"},
      {StreamError::closed_stream(), StreamError::Kind::kClosedStream, "closed stream"},
      {StreamError::finished_early(), StreamError::Kind::kFinishedEarly, "stream finished early"},
  };
  for (const StreamCase& c : stream_cases) {
    // The connection-lost case checks that the nested connection error's own text follows the
    // "connection lost: " prefix.
    EXPECT_EQ(c.error.kind, c.kind) << c.text;
    EXPECT_EQ(to_string(c.error), c.text);
  }

  struct DatagramCase {
    DatagramError error;
    DatagramError::Kind kind;
    const char* text;
  } datagram_cases[] = {
      {DatagramError::too_large(), DatagramError::Kind::kTooLarge, "datagram too large"},
      {DatagramError::unsupported_by_peer(), DatagramError::Kind::kUnsupportedByPeer,
       "datagrams not supported by peer"},
      {DatagramError::connection_lost(ConnectionError::locally_closed()),
       DatagramError::Kind::kConnectionLost, "connection lost: closed"},
  };
  for (const DatagramCase& c : datagram_cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.text;
    // DatagramError defaults to kUnsupportedByPeer, but every case here comes from a factory, so
    // the kind check tests that factory.
    EXPECT_EQ(to_string(c.error), c.text);
  }

  // OpenStreamError has only the connection-lost form, and an internal error nested in it keeps
  // its reason in parentheses.
  EXPECT_EQ(to_string(OpenStreamError::connection_lost(ConnectionError::internal("ERR_NOMEM"))),
            "connection lost: internal error (ERR_NOMEM)");
}

}  // namespace
}  // namespace varn::quic
