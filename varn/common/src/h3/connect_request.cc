#include "varn/common/src/h3/connect_request.h"

namespace varn::h3 {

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
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out += '"';
  return out;
}

}  // namespace varn::h3
