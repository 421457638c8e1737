// TokenError: the error type of access keys and tokens.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "varn/common/src/base64.h"
#include "varn/common/src/token/duration.h"

namespace varn::token {

struct TokenError {
  // In index order; the index is part of the interface.
  enum class Kind : uint8_t {
    kFormat = 0,                // "token is not formatted correctly"
    kBase64 = 1,                // "token contains invalid base64 encoding ({})"
    kJson = 2,                  // "token contains invalid json ({})"
    kUnsupportedAlgorithm = 3,  // "algorithm used for signing the token is not supported"
    kMissingKeyId = 4,          // "key id missing in token header"
    kUnknownKeyId = 5,          // "token with unknown key id"
    kInvalidSignature = 6,      // "token has invalid signature"
    kInvalidSubject = 7,        // "token has invalid subject"
    kInvalidAudience = 8,       // "token has invalid audience"
    kNotYetValid = 9,           // "token is not yet valid; {} too early"
    kExpired = 10,              // "token has expired; {} too late"
  };

  static TokenError of(Kind kind) { return {kind, {}}; }
  static TokenError base64(base64::DecodeError error) { return {Kind::kBase64, error}; }
  static TokenError json(std::string message) { return {Kind::kJson, std::move(message)}; }
  static TokenError not_yet_valid(SignedDuration early) { return {Kind::kNotYetValid, early}; }
  static TokenError expired(SignedDuration late) { return {Kind::kExpired, late}; }

  Kind kind;
  // kBase64: the decoder's error; kJson: the reader's message;
  // kNotYetValid, kExpired: how far off the time was; otherwise empty.
  std::variant<std::monostate, base64::DecodeError, std::string, SignedDuration> detail;
};

std::string to_string(const TokenError& error);

}  // namespace varn::token
