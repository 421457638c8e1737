// TLS client configuration on GnuTLS: TLS 1.3 for QUIC connections, TLS 1.2
// or 1.3 for HTTPS over TCP.
//
// A TlsClientConfig holds what every session of one connect attempt shares:
// the certificate credentials (the operating system's trust store unless
// certificates are not checked), the priority string and the ALPN list.
// Each QUIC connection then makes one TlsSession from it.
//
// The verifier follows two switches:
//   allow_invalid_certificates  -> NoVerifier: nothing is checked, and the
//                                  client hello offers exactly
//                                  kNoVerifierSignatureSchemes;
//   allow_invalid_hostnames     -> IgnoreHostname: the chain, validity dates,
//                                  signatures and purpose are checked, the
//                                  name is not;
//   neither                     -> Platform: trust store, purpose plus host
//                                  name (or IP address, for an IP literal).
// The purpose: a leaf whose extended key usage is present must allow server
// authentication, so that a certificate a trusted CA issued to a client
// cannot stand in for a server. A leaf without the extension passes, as
// platform verifiers have it.
// No session ever writes key material: a key-log function that records
// nothing replaces GnuTLS's SSLKEYLOGFILE writer on every session.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"

namespace varn::tls {

struct TlsOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

enum class VerifierKind : uint8_t { kPlatform, kIgnoreHostname, kNoVerifier };

// The protocol versions a configuration offers. QUIC needs TLS 1.3 (and no
// middlebox compatibility mode); HTTPS servers may still speak only 1.2.
enum class TlsVersions : uint8_t { kTls13Only, kTls12AndTls13 };

// Picks the verifier for the switches; allow_invalid_certificates wins.
VerifierKind verifier_kind(const TlsOptions& options);

// Debug text of a verifier: "Platform", "IgnoreHostname { .. }", "NoVerifier".
std::string_view to_string(VerifierKind kind);

// TLS SignatureScheme code points (RFC 8446, 4.2.3) that NoVerifier offers,
// in order. Nothing post-quantum.
inline constexpr std::array<uint16_t, 13> kNoVerifierSignatureSchemes = {
    0x0201,  // rsa_pkcs1_sha1
    0x0203,  // ecdsa_sha1
    0x0401,  // rsa_pkcs1_sha256
    0x0403,  // ecdsa_secp256r1_sha256
    0x0501,  // rsa_pkcs1_sha384
    0x0503,  // ecdsa_secp384r1_sha384
    0x0601,  // rsa_pkcs1_sha512
    0x0603,  // ecdsa_secp521r1_sha512
    0x0804,  // rsa_pss_rsae_sha256
    0x0805,  // rsa_pss_rsae_sha384
    0x0806,  // rsa_pss_rsae_sha512
    0x0807,  // ed25519
    0x0808,  // ed448
};

struct TlsError {
  enum class Code : uint8_t {
    kNoCaCertificates,      // the system trust store yielded no CA certificate
    kNoInitialCipherSuite,  // TLS_AES_128_GCM_SHA256 is not enabled
    kGnutls,                // a GnuTLS call failed; gnutls_code says which
  };
  Code code;
  int gnutls_code = 0;
};

// "no CA certificates found in the system trust store",
// "no initial cipher suite found", or GnuTLS's text for the code.
std::string to_string(const TlsError& error);

// True when host is an IPv4 or IPv6 address literal (IPv6 with or without
// brackets). Such names get no SNI (RFC 6066, section 3) but are still
// checked against the certificate's IP addresses.
bool is_ip_literal(std::string_view host);

// For tests only (nothing in the system calls it): while `pem_path` is set,
// configurations built afterwards that check certificates trust the CAs in
// that file instead of the operating system's store, so that the verifiers
// can be tested with a CA of the test's own, by any user, without changing
// the machine. An empty path gives the store back. Any thread.
void set_trust_anchors_for_testing(std::string pem_path);

class TlsSession;

class TlsClientConfig {
 public:
  // Builds a configuration offering exactly the given ALPN protocols and
  // `versions`. Reads the trust store again on every call unless
  // certificates are not checked. Errors: kNoCaCertificates (the store is
  // empty or unreadable), kNoInitialCipherSuite, kGnutls (allocation or
  // priority setup failed).
  static Result<std::shared_ptr<const TlsClientConfig>, TlsError> build(
      std::vector<std::string> alpn, const TlsOptions& options,
      TlsVersions versions = TlsVersions::kTls13Only);

  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  const std::vector<std::string>& alpn() const { return alpn_; }
  const std::string& priority() const { return priority_; }

  // Makes a client session for server_name: SNI unless it is an IP literal,
  // certificate checks as the verifier says, the no-op key log, ALPN.
  // The caller still has to attach the session to its QUIC transport.
  // Errors: kGnutls.
  Result<std::unique_ptr<TlsSession>, TlsError> new_session(std::string_view server_name) const;

 private:
  TlsClientConfig() = default;

  VerifierKind verifier_ = VerifierKind::kPlatform;
  std::vector<std::string> alpn_;
  std::string priority_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// One GnuTLS client session; owns it and keeps its configuration alive.
class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t native() const { return session_; }

  // The negotiated ALPN protocol, empty before the handshake or when none.
  std::string alpn() const;

  // Why certificate verification failed, or empty when it did not.
  std::string verification_failure() const;

 private:
  friend class TlsClientConfig;
  TlsSession(gnutls_session_t session, std::string server_name)
      : session_(session), server_name_(std::move(server_name)) {}

  gnutls_session_t session_;
  // GnuTLS keeps pointers to what it verifies against, so they live here.
  std::string server_name_;
  unsigned char ip_[16] = {};
  // The name or IP address, then the purpose.
  std::array<gnutls_typed_vdata_st, 2> verify_data_{};
};

}  // namespace varn::tls
