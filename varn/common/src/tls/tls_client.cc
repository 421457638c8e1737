/*
 * Builds GnuTLS client configurations and sessions for the verifier chosen from TlsOptions.
 * TlsClientConfig::build fixes the priority string, checks that it offers AES-128-GCM, and loads
 * trust anchors from the system store or from a PEM file set by set_trust_anchors_for_testing. The
 * resulting shared config hands out TlsSession objects through new_session. Each session gets the
 * priorities, the credentials, mandatory ALPN, SNI for non-literal names, and verification data
 * matching the verifier. TlsSession owns its GnuTLS session and reports the selected ALPN protocol
 * and any verification failure.
 */
#include "varn/common/src/tls/tls_client.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace varn::tls {
namespace {

// Cipher suites and key shares are GnuTLS's defaults. QUIC forbids the
// middlebox compatibility mode (RFC 9001, section 8.4); over TCP it stays on,
// as GnuTLS has it.
constexpr std::string_view kTls13OnlyPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// Every version is removed first, so only the two versions added back can be negotiated.
constexpr std::string_view kTls12AndTls13Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// GnuTLS names for kNoVerifierSignatureSchemes, same order. GnuTLS splits
// the ECDSA code points into a TLS 1.3 name (bound to a curve) and a TLS 1.2
// name; both are listed, and the client hello carries each code point once.
constexpr std::string_view kNoVerifierSignaturePriority =
    ":-SIGN-ALL"
    ":+SIGN-RSA-SHA1:+SIGN-ECDSA-SHA1"
    ":+SIGN-RSA-SHA256:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SHA256"
    ":+SIGN-RSA-SHA384:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SHA384"
    ":+SIGN-RSA-SHA512:+SIGN-ECDSA-SECP521R1-SHA512:+SIGN-ECDSA-SHA512"
    ":+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512"
    ":+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448";

// Records nothing: replaces GnuTLS's default writer, which appends every
// secret to the file named by SSLKEYLOGFILE.
int discard_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) {
  return 0;
}

// On success, out holds the binary address and size is 4 or 16. The text is copied into a
// null-terminated buffer because inet_pton reads a C string. Hosts of INET6_ADDRSTRLEN bytes or
// more are refused before the copy, which keeps the terminator in bounds. A bracketed host is
// tried only as IPv6, so a dotted IPv4 address in brackets is not a literal.
bool parse_ip(std::string_view host, unsigned char (&out)[16], unsigned& size) {
  // Brackets are the URI form of an IPv6 address only.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  if (!bracketed && inet_pton(AF_INET, text, out) == 1) {
    size = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text, out) == 1) {
    size = 16;
    return true;
  }
  return false;
}

std::mutex trust_anchors_mutex;
std::string trust_anchors_path;  // guarded by trust_anchors_mutex; empty: the system store

// Returns a copy taken under the lock, so build works with one stable path even if the setting
// changes meanwhile.
std::string trust_anchors_for_testing() {
  std::lock_guard lock(trust_anchors_mutex);
  return trust_anchors_path;
}

}  // namespace

// Takes effect only for configurations built afterwards, because existing configs keep the
// credentials they already loaded.
void set_trust_anchors_for_testing(std::string pem_path) {
  std::lock_guard lock(trust_anchors_mutex);
  trust_anchors_path = std::move(pem_path);
}

// The flags are checked in order, so allow_invalid_certificates wins when both are set.
VerifierKind verifier_kind(const TlsOptions& options) {
  if (options.allow_invalid_certificates) return VerifierKind::kNoVerifier;
  if (options.allow_invalid_hostnames) return VerifierKind::kIgnoreHostname;
  return VerifierKind::kPlatform;
}

std::string_view to_string(VerifierKind kind) {
  switch (kind) {
    case VerifierKind::kPlatform:
      return "Platform";
    case VerifierKind::kIgnoreHostname:
      return "IgnoreHostname { .. }";
    case VerifierKind::kNoVerifier:
      return "NoVerifier";
  }
  return "?";
}

std::string to_string(const TlsError& error) {
  switch (error.code) {
    case TlsError::Code::kNoCaCertificates:
      return "no CA certificates found in the system trust store";
    case TlsError::Code::kNoInitialCipherSuite:
      return "no initial cipher suite found";
    case TlsError::Code::kGnutls:
      return gnutls_strerror(error.gnutls_code);
  }
  return "unknown TLS error";
}

// Uses the same parsing that new_session uses to choose between SNI and IP verification, so the
// two agree on what counts as a literal.
bool is_ip_literal(std::string_view host) {
  unsigned char bytes[16];
  unsigned size = 0;
  return parse_ip(host, bytes, size);
}

Result<std::shared_ptr<const TlsClientConfig>, TlsError> TlsClientConfig::build(
    std::vector<std::string> alpn, const TlsOptions& options, TlsVersions versions) {
  // Built as mutable and returned as a shared_ptr to const, so no holder can change it after
  // build.
  std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
  config->verifier_ = verifier_kind(options);
  config->alpn_ = std::move(alpn);
  config->priority_ =
      versions == TlsVersions::kTls13Only ? kTls13OnlyPriority : kTls12AndTls13Priority;
  // Only the no-verifier config restricts signature algorithms to the explicit list; the other
  // configs keep GnuTLS's defaults.
  if (config->verifier_ == VerifierKind::kNoVerifier) {
    config->priority_ += kNoVerifierSignaturePriority;
  }

  // The string is compiled here only to inspect its cipher list and is then released; each session
  // compiles it again. A string GnuTLS rejects fails build with its code.
  gnutls_priority_t priority = nullptr;
  if (int rv = gnutls_priority_init2(&priority, config->priority_.c_str(), nullptr, 0); rv != 0) {
    return Fail(TlsError{TlsError::Code::kGnutls, rv});
  }
  const unsigned* ciphers = nullptr;
  int num_ciphers = gnutls_priority_cipher_list(priority, &ciphers);
  // A zero or negative count is treated the same as AES-128-GCM being absent, and both fail with
  // kNoInitialCipherSuite.
  bool has_initial_suite =
      num_ciphers > 0 &&
      std::find(ciphers, ciphers + num_ciphers, GNUTLS_CIPHER_AES_128_GCM) != ciphers + num_ciphers;
  gnutls_priority_deinit(priority);
  if (!has_initial_suite) return Fail(TlsError{TlsError::Code::kNoInitialCipherSuite});

  if (int rv = gnutls_certificate_allocate_credentials(&config->credentials_); rv != 0) {
    return Fail(TlsError{TlsError::Code::kGnutls, rv});
  }
  // The no-verifier config loads no anchors at all, so it never fails with kNoCaCertificates.
  if (config->verifier_ != VerifierKind::kNoVerifier) {
    const std::string anchors = trust_anchors_for_testing();
    // Negative on a read failure, else the number of certificates loaded.
    int loaded = anchors.empty() ? gnutls_certificate_set_x509_system_trust(config->credentials_)
                                 : gnutls_certificate_set_x509_trust_file(
                                       config->credentials_, anchors.c_str(), GNUTLS_X509_FMT_PEM);
    // Loading zero certificates is treated like a read failure, so build fails instead of
    // producing a verifier with no anchors.
    if (loaded <= 0) return Fail(TlsError{TlsError::Code::kNoCaCertificates});
  }
  return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

// credentials_ stays null when build returned before allocating it, and the partly built config is
// destroyed on that return.
TlsClientConfig::~TlsClientConfig() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

Result<std::unique_ptr<TlsSession>, TlsError> TlsClientConfig::new_session(
    std::string_view server_name) const {
  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return Fail(TlsError{TlsError::Code::kGnutls, rv});
  }
  // Wrapped immediately, so every early return below releases the raw session through ~TlsSession.
  std::unique_ptr<TlsSession> session(new TlsSession(raw, std::string(server_name)));
  // Before anything can derive a secret.
  gnutls_session_set_keylog_function(raw, discard_key_log);

  if (int rv = gnutls_priority_set_direct(raw, priority_.c_str(), nullptr); rv != 0) {
    return Fail(TlsError{TlsError::Code::kGnutls, rv});
  }
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials_); rv != 0) {
    return Fail(TlsError{TlsError::Code::kGnutls, rv});
  }

  // The datums point into the strings of alpn_, which this const config owns.
  std::vector<gnutls_datum_t> protocols;
  for (const std::string& p : alpn_) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                         static_cast<unsigned>(p.size())});
  }
  if (int rv =
          gnutls_alpn_set_protocols(raw, protocols.data(), protocols.size(), GNUTLS_ALPN_MANDATORY);
      rv != 0) {
    return Fail(TlsError{TlsError::Code::kGnutls, rv});
  }

  // Parsed from the session's own copy of the name, so name.c_str() and ip_, which the
  // verification data points at, live as long as the session.
  const std::string& name = session->server_name_;
  unsigned ip_size = 0;
  bool ip_literal = parse_ip(name, session->ip_, ip_size);
  // IP literals and empty names get no SNI.
  if (!ip_literal && !name.empty()) {
    if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, name.data(), name.size()); rv != 0) {
      return Fail(TlsError{TlsError::Code::kGnutls, rv});
    }
  }

  // GnuTLS reads the purpose's OID as a C string; the size must be 0.
  const gnutls_typed_vdata_st server_purpose = {
      GNUTLS_DT_KEY_PURPOSE_OID,
      reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  // Held in the session object, so the array outlives this call. For kPlatform, index 0 names the
  // peer identity and index 1 the purpose; kIgnoreHostname passes only the purpose.
  auto& data = session->verify_data_;
  switch (verifier_) {
    case VerifierKind::kNoVerifier:
      break;
    case VerifierKind::kIgnoreHostname:
      // Chain, dates, signatures and purpose, but no name.
      data[0] = server_purpose;
      gnutls_session_set_verify_cert2(raw, data.data(), 1, 0);
      break;
    case VerifierKind::kPlatform:
      // An IP literal is matched as raw bytes of size 4 or 16. A DNS name passes size 0, like the
      // purpose OID above.
      if (ip_literal) {
        data[0] = {GNUTLS_DT_IP_ADDRESS, session->ip_, ip_size};
      } else {
        data[0] = {GNUTLS_DT_DNS_HOSTNAME,
                   reinterpret_cast<unsigned char*>(const_cast<char*>(name.c_str())), 0};
      }
      data[1] = server_purpose;
      gnutls_session_set_verify_cert2(raw, data.data(), data.size(), 0);
      break;
  }
  return session;
}

TlsSession::~TlsSession() {
  gnutls_deinit(session_);
}

// Returns an empty string when the call reports no selected protocol.
std::string TlsSession::alpn() const {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Returns empty when the status has no bits set. If printing the status fails, a generic text is
// returned instead. The printed buffer is allocated by GnuTLS and freed once copied.
std::string TlsSession::verification_failure() const {
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status == 0) return {};
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) != 0) {
    return "certificate verification failed";
  }
  std::string out(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  return out;
}

}  // namespace varn::tls
