/*
 * Builds a compact token by joining the base64url header, payload and signature with dots, where
 * the signature is taken over the first two encoded parts as text.
 */
#include "varn/base/src/json/writer.h"
#include "varn/common/src/base64.h"
#include "varn/common/src/token/token.h"

namespace varn::token {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string sign_token(const SigningKey& key, std::span<const uint8_t> payload) {
  std::string header = key.key_pair ? R"({"alg":"EdDSA")" : R"({"alg":"none")";
  // append_string writes the id as a quoted JSON string, so quotes and control bytes in the id
  // come out escaped.
  if (key.key_id) {
    header += R"(,"kid":)";
    json::append_string(header, *key.key_id);
  }
  header += '}';
  std::string token = base64::encode_url(bytes_of(header));
  token += '.';
  token += base64::encode_url(payload);
  std::string signature;
  // Computed before the second dot is added, so the signature covers exactly header "." payload.
  // Without a key pair it stays empty and the token ends with a dot.
  if (key.key_pair) signature = base64::encode_url(key.key_pair->sign(bytes_of(token)));
  token += '.';
  token += signature;
  return token;
}

}  // namespace varn::token
