#include "varn/common/src/http/gateway_client.h"

#include <mutex>
#include <shared_mutex>

#include "varn/base/src/log.h"

namespace varn::http {
namespace {

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<const HttpClient> client;
};

Slot& slot() {
  static Slot* const instance = new Slot();  // never destroyed: used until exit
  return *instance;
}

}  // namespace

std::shared_ptr<const HttpClient> gateway_http_client() {
  std::shared_lock lock(slot().mutex);
  return slot().client;
}

Result<void, HttpError> install_gateway_http_client(const GatewayClientOptions& options,
                                                    std::string user_agent) {
  HttpClientOptions client_options;
  client_options.user_agent = std::move(user_agent);
  client_options.tls.allow_invalid_certificates =
      options.allow_invalid_certificates.value_or(false);
  client_options.tls.allow_invalid_hostnames = options.allow_invalid_hostnames.value_or(false);
  if (options.proxy) {
    auto proxy = parse_proxy(*options.proxy);
    if (proxy) {
      client_options.proxy = std::move(*proxy);
    } else {
      // A bad setting must not cost the caller the gateway: say so and go
      // direct. The value is shown without any credentials it holds.
      log::warn("http.proxy_ignored", {{"value", redact_url_credentials(*options.proxy)},
                                       {"error", to_string(proxy.error())},
                                       {"note", [&] {
                                          return "ignoring invalid value for http_client.proxy (" +
                                                 redact_url_credentials(*options.proxy) + "); " +
                                                 to_string(proxy.error());
                                        }}});
    }
  }
  // Built outside the lock: reading the trust store takes a while.
  auto client = HttpClient::build(std::move(client_options));
  if (!client) return Fail(client.error());
  std::unique_lock lock(slot().mutex);
  slot().client = std::move(*client);
  return {};
}

}  // namespace varn::http
