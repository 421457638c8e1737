// Feeds arbitrary bytes to the token decoder in every mode and, directly, to
// the header and claims readers (so that JSON structure is explored without
// Base64 in the way).
#include <cstdlib>
#include <string_view>

#include "varn/common/src/token/token.h"

namespace {

const varn::token::VerificationKeys& keys() {
  static const auto* keys = new varn::token::VerificationKeys{
      {"AT+CK2av2JjL",
       varn::token::parse_access_key("AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A")->key_pair}};
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varn::token;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_header(text);
  if (auto claims = read_claims(text)) {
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
  return 0;
}
