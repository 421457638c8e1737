/*
 * Tests the pure helpers of the TLS client (IP literal detection, verifier choice and its text,
 * error texts) and builds one configuration with certificates unchecked, which reads no trust
 * store.
 */
#include "varn/common/src/tls/tls_client.h"

#include <gtest/gtest.h>

namespace varn::tls {
namespace {

// Only plain IPv4 and IPv6 addresses count; a zone suffix, IPv4 in brackets, a trailing dot or an
// octet above 255 makes the name a host name.
TEST(TlsClientTest, RecognisesIpLiteralsOnly) {
  struct Case {
    const char* host;
    bool ip;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"[::1]", true},
      {"fe80::1%eth0", false},
      {"2001:db8::8a2e:370:7334", true},
      {"localhost", false},
      {"example.com", false},
      {"1.2.3", false},
      {"256.1.1.1", false},
      {"", false},
      {"[]", false},
      {"[127.0.0.1]", false},
      {"127.0.0.1.", false},
      {"1.2.3.4.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_ip_literal(c.host), c.ip);
  }
}

TEST(TlsClientTest, SwitchesPickTheVerifier) {
  struct Case {
    bool invalid_certificates, invalid_hostnames;
    VerifierKind kind;
    const char* text;
  } cases[] = {
      {false, false, VerifierKind::kPlatform, "Platform"},
      {false, true, VerifierKind::kIgnoreHostname, "IgnoreHostname { .. }"},
      {true, false, VerifierKind::kNoVerifier, "NoVerifier"},
      {true, true, VerifierKind::kNoVerifier, "NoVerifier"},
  };
  // The last two cases show allow_invalid_certificates deciding alone once it is set.
  for (const Case& c : cases) {
    TlsOptions options{c.invalid_certificates, c.invalid_hostnames};
    EXPECT_EQ(verifier_kind(options), c.kind);
    EXPECT_EQ(to_string(verifier_kind(options)), c.text);
  }
}

TEST(TlsClientTest, ConfigOffersTls13OnlyAndNoVerifierNarrowsSignatures) {
  auto no_verifier = TlsClientConfig::build({"h3"}, {.allow_invalid_certificates = true});
  ASSERT_TRUE(no_verifier) << to_string(no_verifier.error());
  EXPECT_EQ((*no_verifier)->alpn(), std::vector<std::string>{"h3"});
  // The default versions are kTls13Only, so the priority must pin TLS 1.3; "-SIGN-ALL" shows
  // NoVerifier clears the signature list before adding its own.
  EXPECT_NE((*no_verifier)->priority().find("-VERS-ALL:+VERS-TLS1.3"), std::string::npos);
  EXPECT_NE((*no_verifier)->priority().find("-SIGN-ALL"), std::string::npos);

  // A session can be made for a name and for an IP literal.
  EXPECT_TRUE((*no_verifier)->new_session("example.com"));
  // An IP literal takes the branch that sets no SNI.
  EXPECT_TRUE((*no_verifier)->new_session("127.0.0.1"));
}

TEST(TlsClientTest, ErrorTexts) {
  EXPECT_EQ(to_string(TlsError{TlsError::Code::kNoInitialCipherSuite}),
            "no initial cipher suite found");
  EXPECT_EQ(to_string(TlsError{TlsError::Code::kNoCaCertificates}),
            "no CA certificates found in the system trust store");
  // The kGnutls text comes from GnuTLS, so only its presence is checked.
  EXPECT_FALSE(to_string(TlsError{TlsError::Code::kGnutls, GNUTLS_E_MEMORY_ERROR}).empty());
}

}  // namespace
}  // namespace varn::tls
