#include "varn/common/src/token/token_error.h"

namespace varn::token {
namespace {

template <class T>
std::string detail_text(const TokenError& error) {
  const T* detail = std::get_if<T>(&error.detail);
  if (detail == nullptr) return "";
  if constexpr (std::is_same_v<T, std::string>) {
    return *detail;
  } else {
    return to_string(*detail);
  }
}

}  // namespace

std::string to_string(const TokenError& error) {
  using Kind = TokenError::Kind;
  switch (error.kind) {
    case Kind::kFormat:
      return "token is not formatted correctly";
    case Kind::kBase64:
      return "token contains invalid base64 encoding (" + detail_text<base64::DecodeError>(error) +
             ")";
    case Kind::kJson:
      return "token contains invalid json (" + detail_text<std::string>(error) + ")";
    case Kind::kUnsupportedAlgorithm:
      return "algorithm used for signing the token is not supported";
    case Kind::kMissingKeyId:
      return "key id missing in token header";
    case Kind::kUnknownKeyId:
      return "token with unknown key id";
    case Kind::kInvalidSignature:
      return "token has invalid signature";
    case Kind::kInvalidSubject:
      return "token has invalid subject";
    case Kind::kInvalidAudience:
      return "token has invalid audience";
    case Kind::kNotYetValid:
      return "token is not yet valid; " + detail_text<SignedDuration>(error) + " too early";
    case Kind::kExpired:
      return "token has expired; " + detail_text<SignedDuration>(error) + " too late";
  }
  return "invalid token";
}

}  // namespace varn::token
