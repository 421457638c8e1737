// TLS client set-up for HTTPS on GnuTLS: certificate credentials and
// verifier chosen once per client, one session per connection.
//
// Verifiers, by the two switches:
//   allow_invalid_certificates -> nothing is checked;
//   allow_invalid_hostnames    -> chain, dates and signatures, but not the name;
//   neither                    -> the operating system's trust store and the
//                                 host name (IP address for IP literals).
// Sessions offer only ALPN "http/1.1", TLS 1.3 and 1.2, send no server name
// for IP literals, and never write key material (SSLKEYLOGFILE is ignored).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "varn/common/src/http/error.h"
#include "varn/common/src/http/url.h"
#include "varn/common/src/result.h"

namespace varn::http {

struct TlsSettings {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
  // PEM certificates trusted as roots besides the operating system's store,
  // for gateways behind a private certificate authority.
  std::vector<std::string> extra_root_certificates_pem;
};

// One GnuTLS client session with the host name it verifies against, which
// GnuTLS reads by pointer during the handshake.
class TlsSession {
 public:
  ~TlsSession() { gnutls_deinit(session_); }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t native() const { return session_; }

 private:
  friend class TlsSetup;
  TlsSession(gnutls_session_t session, std::string host)
      : session_(session), host_(std::move(host)) {}

  gnutls_session_t session_;
  std::string host_;
};

class TlsSetup {
 public:
  // Loads the trust store (unless certificates are not checked) and any
  // extra roots. Errors: kTlsSetup when the store holds no certificate, an
  // extra root does not parse, or GnuTLS fails to allocate.
  static Result<std::shared_ptr<const TlsSetup>, HttpError> build(const TlsSettings& settings);

  ~TlsSetup();
  TlsSetup(const TlsSetup&) = delete;
  TlsSetup& operator=(const TlsSetup&) = delete;

  // A client session for the URL's host, ready for its handshake once the
  // caller has set its transport. Errors: kTlsSetup.
  Result<std::unique_ptr<TlsSession>, HttpError> new_session(const Url& url) const;

  // Why the peer's certificate was refused, or "" when it was not.
  static std::string verification_failure(gnutls_session_t session);

 private:
  TlsSetup() = default;

  TlsSettings settings_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

}  // namespace varn::http
