// Feeds arbitrary bytes to the token decoder in two modes, directly to the
// header and claims readers (so that JSON structure is explored without
// Base64 in the way), and as the payload of a token signed and verified.
#include <cstdlib>
#include <string_view>

#include "varn/common/src/token/token.h"

namespace {

const varn::token::SigningKey& signing_key() {
  static const auto* key = new varn::token::SigningKey(
      *varn::token::parse_access_key("AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A"));
  return *key;
}

const varn::token::VerificationKeys& keys() {
  static const auto* keys =
      new varn::token::VerificationKeys{{*signing_key().key_id, signing_key().key_pair}};
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varn::token;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_header(text);
  auto claims = read_claims(text);
  if (claims) {
    (void)claims_address_url(*claims);
    (void)claims_equal(*claims, *claims);
    (void)validate_claims(*claims, {}, Audience::kSfu, SignedDuration{1'700'000'000, 0});
  }
  const TokenValidation modes[] = {
      DecodeOnly{},
      SignatureAndClaims{.allow_unsigned = true, .keys = keys()},
  };
  for (const auto& mode : modes) {
    auto decoded = verify_token(std::string(text), mode, SignedDuration{1'700'000'000, 0});
    if (decoded) {
      if (decoded->token != text) std::abort();
    } else {
      (void)to_string(decoded.error());
    }
  }
  // The input as the payload of a token we sign: whatever the payload, the
  // signature must hold, so only the payload's own reading may fail.
  std::string token = sign_token(signing_key(), {data, size});
  auto signed_token = verify_token(token, SignatureOnly{.keys = keys()});
  if (!signed_token && signed_token.error().kind != TokenError::Kind::kJson) std::abort();
  if (signed_token.has_value() != claims.has_value()) std::abort();
  return 0;
}
