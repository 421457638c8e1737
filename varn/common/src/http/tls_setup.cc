#include "varn/common/src/http/tls_setup.h"

namespace varn::http {
namespace {

// TLS 1.3 and 1.2 with GnuTLS's default suites and groups.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// Without certificate checks the client hello offers a fixed list of
// signature schemes (RFC 8446 code points 0x0201, 0x0203, 0x0401, 0x0403,
// 0x0501, 0x0503, 0x0601, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808).
constexpr const char* kNoVerifierPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-SIGN-ALL"
    ":+SIGN-RSA-SHA1:+SIGN-ECDSA-SHA1"
    ":+SIGN-RSA-SHA256:+SIGN-ECDSA-SECP256R1-SHA256"
    ":+SIGN-RSA-SHA384:+SIGN-ECDSA-SECP384R1-SHA384"
    ":+SIGN-RSA-SHA512:+SIGN-ECDSA-SECP521R1-SHA512"
    ":+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512"
    ":+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448";

constexpr char kAlpn[] = "http/1.1";

// Records nothing. Installed on every session so that GnuTLS's default
// writer, which appends every secret to the file named by SSLKEYLOGFILE,
// never runs.
int discard_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) {
  return 0;
}

Failure<HttpError> setup_error(std::string what, int code) {
  return Fail(HttpError{HttpErrorKind::kTlsSetup, what + ": " + gnutls_strerror(code)});
}

}  // namespace

Result<std::shared_ptr<const TlsSetup>, HttpError> TlsSetup::build(const TlsSettings& settings) {
  std::shared_ptr<TlsSetup> setup(new TlsSetup());
  setup->settings_ = settings;
  if (int rv = gnutls_certificate_allocate_credentials(&setup->credentials_); rv < 0) {
    return setup_error("allocating credentials", rv);
  }
  if (!settings.allow_invalid_certificates) {
    // The number of certificates loaded, or a negative error.
    if (gnutls_certificate_set_x509_system_trust(setup->credentials_) <= 0) {
      return Fail(HttpError{HttpErrorKind::kTlsSetup,
                            "no CA certificates found in the system trust store"});
    }
  }
  for (const std::string& pem : settings.extra_root_certificates_pem) {
    const gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                               static_cast<unsigned>(pem.size())};
    const int loaded =
        gnutls_certificate_set_x509_trust_mem(setup->credentials_, &datum, GNUTLS_X509_FMT_PEM);
    if (loaded < 0) return setup_error("loading extra root certificate", loaded);
    if (loaded == 0) {
      return Fail(HttpError{HttpErrorKind::kTlsSetup, "extra root holds no certificate"});
    }
  }
  return std::shared_ptr<const TlsSetup>(std::move(setup));
}

TlsSetup::~TlsSetup() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

Result<std::unique_ptr<TlsSession>, HttpError> TlsSetup::new_session(const Url& url) const {
  gnutls_session_t raw = nullptr;
  if (int rv = gnutls_init(&raw, GNUTLS_CLIENT); rv < 0) return setup_error("new session", rv);
  std::unique_ptr<TlsSession> session(new TlsSession(raw, url.host));
  const std::string& host = session->host_;
  // Before anything can derive a secret.
  gnutls_session_set_keylog_function(raw, discard_key_log);

  const char* priority = settings_.allow_invalid_certificates ? kNoVerifierPriority : kPriority;
  if (int rv = gnutls_priority_set_direct(raw, priority, nullptr); rv < 0) {
    return setup_error("setting priorities", rv);
  }
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials_); rv < 0) {
    return setup_error("setting credentials", rv);
  }
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                            sizeof(kAlpn) - 1};
  if (int rv = gnutls_alpn_set_protocols(raw, &alpn, 1, 0); rv < 0) {
    return setup_error("setting ALPN", rv);
  }
  // Server name indication carries host names only (RFC 6066, section 3).
  if (!url.host_is_ip) {
    if (int rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, host.data(), host.size()); rv < 0) {
      return setup_error("setting server name", rv);
    }
  }
  if (!settings_.allow_invalid_certificates) {
    // GnuTLS compares an IP literal with the certificate's IP addresses and
    // a name with its DNS names; nullptr skips the name.
    gnutls_session_set_verify_cert(raw, settings_.allow_invalid_hostnames ? nullptr : host.c_str(),
                                   0);
  }
  return session;
}

std::string TlsSetup::verification_failure(gnutls_session_t session) {
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  if (status == 0) return {};
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0) {
    return "certificate verification failed";
  }
  std::string out(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  return out;
}

}  // namespace varn::http
