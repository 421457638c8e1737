/*
 * Builds the WebTransport extended CONNECT: format_connect_path composes the :path from the
 * address path, API version, client version, build platform and uid, webtransport_connect_request
 * wraps it in a header block, and encode_webtransport_connect frames that as one HEADERS frame.
 * classify_connect_response later turns the first frame of the stream into a kind and status,
 * which quoted_header_value can render for display.
 */
#include "varn/common/src/h3/connect_request.h"

namespace varn::h3 {

std::string_view to_string(ApiVersion version) {
  return version == ApiVersion::kV1 ? "v1" : "v2";
}

std::string_view build_architecture() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

std::string_view build_operating_system() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

std::optional<std::string> format_connect_path(std::string_view address_path,
                                               ApiVersion api_version,
                                               std::string_view client_version,
                                               std::string_view uid) {
  // Any query in the address is dropped: "/rooms?x=1" keeps "/rooms", and "?x=1" leaves an empty
  // path that becomes "/".
  std::string_view path = address_path.substr(0, address_path.find('?'));
  if (path.empty()) path = "/";
  std::string out;
  out.reserve(path.size() + uid.size() + client_version.size() + 64);
  out.append(path);
  out.append("?api-version=").append(to_string(api_version));
  out.append("&version=").append(client_version);
  out.append("&platform=")
      .append(build_architecture())
      .append("-")
      .append(build_operating_system());
  out.append("&uid=").append(uid);
  // The check runs over the whole result, so a control byte in the client version or uid also
  // rejects it, while one in a dropped query does not.
  for (unsigned char c : out) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
  }
  return out;
}

HeaderBlock webtransport_connect_request(std::string_view path) {
  HeaderBlock block;
  block.pseudo.method = "CONNECT";
  block.pseudo.scheme = "https";
  block.pseudo.authority = ".";
  block.pseudo.path = std::string(path);
  block.pseudo.protocol = "webtransport";
  block.fields.append("origin", "null");
  return block;
}

Result<void, EncodeError> encode_webtransport_connect(std::string_view path,
                                                      std::vector<uint8_t>& out) {
  return encode_h3_frame(HeadersFrame{webtransport_connect_request(path)}, out);
}

ConnectResponse classify_connect_response(const Frame& frame) {
  // A response without a usable head counts as the nonstandard 444 ("no
  // response") so that every refusal carries a status.
  const auto* headers = std::get_if<HeadersFrame>(&frame);
  if (!headers || !headers->block.pseudo.status) {
    return {ConnectResponse::Kind::kRejected, "444"};
  }
  const std::string& status = *headers->block.pseudo.status;
  // Only the exact string matches; "2000" or "20" is rejected with its own status.
  if (status == "200") return {ConnectResponse::Kind::kAccepted, status};
  if (status == "501") return {ConnectResponse::Kind::kUnsupportedApiVersion, status};
  return {ConnectResponse::Kind::kRejected, status};
}

std::string quoted_header_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"') {
      out += "\\\"";
    } else if ((c >= 0x20 && c <= 0x7e) || c == '\t') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      // The high digit is omitted below 0x10, so byte 0x0a is written as \xa and 0x00 as \x0.
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
  return out;
}

}  // namespace varn::h3
