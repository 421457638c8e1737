// Feeds arbitrary bytes as a token's adr claim: reading the room server's
// address must never crash, and whatever it accepts must be something the
// connect task can use as it is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varn/common/src/h3/connect_request.h"
#include "varn/common/src/webtransport/session_connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string address = "https://" + std::string(reinterpret_cast<const char*>(data), size);
  auto target = varn::webtransport::read_server_target(address);
  if (!target) {
    if (target.error().code != varn::quic::ConnectError::Code::kInvalidServerName) std::abort();
    return 0;
  }
  if (target->host.empty() || target->port == 0) std::abort();
  if (target->path_and_query.empty() || target->path_and_query[0] != '/') std::abort();
  // An address that reads always makes a valid :path, so the path error is
  // left to addresses built by hand; the :path keeps the address's path and
  // drops its query.
  auto path = varn::h3::format_connect_path(target->path_and_query, varn::h3::ApiVersion::kV2,
                                            varn::webtransport::kClientLibraryVersion,
                                            "00000000-0000-4000-8000-000000000000");
  if (!path) std::abort();
  std::string address_path = target->path_and_query.substr(0, target->path_and_query.find('?'));
  if (path->rfind(address_path + "?api-version=v2&", 0) != 0) std::abort();
  return 0;
}
