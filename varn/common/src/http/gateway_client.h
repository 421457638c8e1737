// The process-wide HTTP client for gateway requests: built on first use and
// shared by every pool and room of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "varn/base/src/result.h"
#include "varn/common/src/http/client.h"
#include "varn/common/src/http/error.h"

namespace varn::http {

struct GatewayClientOptions {
  // The setting http_client.proxy: an http:// proxy URL for every request.
  // A value that is not one is logged as a warning and ignored.
  std::optional<std::string> proxy;
  std::optional<bool> allow_invalid_certificates;  // unset means false
  std::optional<bool> allow_invalid_hostnames;     // unset means false
};

// The installed client, or null when none has been built yet. Thread-safe;
// the handle stays usable after a later install replaces the client.
std::shared_ptr<const HttpClient> gateway_http_client();

// Builds a client (TLS with ALPN "http/1.1" only, the verifier the options
// choose, `user_agent` on every request, the proxy when one is given and
// valid) and installs it, replacing any earlier one. Errors: the client's build error (kTlsSetup);
// the slot is then unchanged.
Result<void, HttpError> install_gateway_http_client(const GatewayClientOptions& options,
                                                    std::string user_agent);

}  // namespace varn::http
