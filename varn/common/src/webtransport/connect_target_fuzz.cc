// Feeds arbitrary bytes as a peer's CONNECT :path: parsing must never crash,
// and whatever it accepts must keep the properties the reply relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varn/common/src/webtransport/incoming_connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto target = varn::webtransport::parse_connect_target(path);
  if (!target) return 0;
  if (target->path != path || path.empty() || path[0] != '/') std::abort();
  for (unsigned char c : path) {
    if (c < 0x21 || c > 0x7e) std::abort();
  }
  varn::h3::HeaderBlock request;
  request.pseudo.method = "CONNECT";
  request.pseudo.scheme = "https";
  request.pseudo.protocol = "webtransport";
  request.pseudo.path = std::string(path);
  constexpr varn::h3::ApiVersion kBoth[] = {varn::h3::ApiVersion::kV1, varn::h3::ApiVersion::kV2};
  auto check = varn::webtransport::check_webtransport_connect(request, kBoth);
  if (varn::webtransport::reply_for(check, true).status == "200") std::abort();
  return 0;
}
