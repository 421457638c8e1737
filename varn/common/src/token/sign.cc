#include <cstdio>

#include "varn/common/src/base64.h"
#include "varn/common/src/token/token.h"

namespace varn::token {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Appends `text` as a JSON string. Bytes from 0x80 on pass unchanged.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string sign_token(const SigningKey& key, std::span<const uint8_t> payload) {
  std::string header = key.key_pair ? R"({"alg":"EdDSA")" : R"({"alg":"none")";
  if (key.key_id) {
    header += R"(,"kid":)";
    append_json_string(header, *key.key_id);
  }
  header += '}';
  std::string token = base64::encode_url(bytes_of(header));
  token += '.';
  token += base64::encode_url(payload);
  std::string signature;
  if (key.key_pair) signature = base64::encode_url(key.key_pair->sign(bytes_of(token)));
  token += '.';
  token += signature;
  return token;
}

}  // namespace varn::token
