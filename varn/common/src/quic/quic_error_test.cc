#include "varn/common/src/quic/quic_error.h"

#include <gtest/gtest.h>

namespace varn::quic {
namespace {

using Code = ConnectError::Code;
using Kind = ConnectionError::Kind;

ConnectError connect_error(Code code, std::string text = {}) {
  ConnectError error;
  error.code = code;
  error.text = std::move(text);
  return error;
}

TEST(QuicErrorTest, ConnectErrorTexts) {
  ConnectError wrong_session = connect_error(Code::kWrongSessionId);
  wrong_session.stream_id = 7;  // server-initiated unidirectional, index 1
  ConnectError specific_suite = connect_error(Code::kQuicCipherSuite);
  specific_suite.specific = true;
  ConnectError timed_out = connect_error(Code::kQuicConnection);
  timed_out.connection = ConnectionError(Kind::kTimedOut);

  struct Case {
    ConnectError error;
    const char* text;
  } cases[] = {
      {connect_error(Code::kUnreachable), "network unreachable"},
      {connect_error(Code::kQuicCipherSuite), "no initial cipher suite found"},
      {specific_suite, "invalid cipher suite specified"},
      {timed_out, "timed out"},
      {connect_error(Code::kTlsHandshake, "Bad certificate"),
       "failed to secure connection because Bad certificate"},
      {wrong_session, "webtransport session id was not 0 but server unidirectional stream 1"},
      {connect_error(Code::kInvalidPath, "/a\x01"), "'/a\x01' can not be encoded as path"},
      {connect_error(Code::kUnsupportedApiVersion),
       "server does not support any if the offered api versions"},
      {connect_error(Code::kNotImplemented), "client does not support the api version"},
      {connect_error(Code::kInvalidServerName, "Name or service not known"),
       "Name or service not known"},
      {connect_error(Code::kIo, "Address family not supported"), "Address family not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

TEST(QuicErrorTest, HandshakeFailuresSplitOnTlsAlerts) {
  struct Case {
    ConnectionError error;
    Code code;
    const char* text;
  } cases[] = {
      // Our own TLS stack refused the certificate (alert 42, bad_certificate).
      {ConnectionError(Kind::kTransportError, 0x12a, "The certificate is NOT trusted."),
       Code::kTlsHandshake, "failed to secure connection because The certificate is NOT trusted."},
      // The server sent a TLS alert (no_application_protocol, 120).
      {ConnectionError(Kind::kConnectionClosed, 0x178, ""), Code::kTlsHandshake,
       "failed to secure connection because TLS alert 120"},
      {ConnectionError(Kind::kConnectionClosed, 0x1ff, "x"), Code::kTlsHandshake,
       "failed to secure connection because x"},
      // Just outside the alert range, and non-transport closes.
      {ConnectionError(Kind::kConnectionClosed, 0x200, "y"), Code::kQuicConnection,
       "closed by peer: 0x200 (y)"},
      {ConnectionError(Kind::kConnectionClosed, 0xff, ""), Code::kQuicConnection,
       "closed by peer: 0xff"},
      {ConnectionError(Kind::kApplicationClosed, 0x100, "app"), Code::kQuicConnection,
       "closed by peer: 256 (app)"},
      {ConnectionError(Kind::kTimedOut), Code::kQuicConnection, "timed out"},
  };
  for (const Case& c : cases) {
    ConnectError error = ConnectError::from_handshake(c.error);
    EXPECT_EQ(error.code, c.code) << c.text;
    EXPECT_EQ(to_string(error), c.text);
  }
}

TEST(QuicErrorTest, StreamAndDatagramTexts) {
  EXPECT_EQ(to_string(StreamError(StreamError::Kind::kStopped, 5)),
            "sending stopped by peer: error 5");
  EXPECT_EQ(to_string(StreamError(StreamError::Kind::kReset, 9)), "stream reset by peer: error 9");
  EXPECT_EQ(
      to_string(StreamError(StreamError::Kind::kConnectionLost, 0, ConnectionError(Kind::kReset))),
      "connection lost: reset by peer");
  EXPECT_EQ(to_string(StreamError(StreamError::Kind::kFinishedEarly)), "stream finished early");
  EXPECT_EQ(to_string(DatagramError(DatagramError::Kind::kTooLarge)), "datagram too large");
  EXPECT_EQ(to_string(DatagramError(DatagramError::Kind::kUnsupportedByPeer)),
            "datagrams not supported by peer");
  EXPECT_EQ(to_string(DatagramError(DatagramError::Kind::kConnectionLost,
                                    ConnectionError(Kind::kLocallyClosed))),
            "connection lost: closed");
}

}  // namespace
}  // namespace varn::quic
