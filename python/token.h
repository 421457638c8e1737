// KavoTokenGenerator: holds one access key and signs room tokens with it.
#pragma once

#include <string>

#include "python/class.h"
#include "python/error.h"
#include "varn/common/src/token/access_key.h"
#include "varn/common/src/token/token_error.h"

namespace kavo::py {

// The value of a KavoTokenGenerator. Immutable once made; the access key
// text is wiped when the value goes. Move-only, so the secret is never copied.
class TokenGenerator {
 public:
  // Takes over `access_key` (wiped on failure too). Errors: those of
  // varn::token::parse_access_key.
  static varn::Result<TokenGenerator, varn::token::TokenError> from_access_key(
      std::string access_key);

  TokenGenerator(TokenGenerator&& other) noexcept = default;
  TokenGenerator& operator=(TokenGenerator&&) = delete;
  TokenGenerator(const TokenGenerator&) = delete;
  ~TokenGenerator();

  const std::string& access_key() const { return access_key_; }
  const varn::token::SigningKey& signing_key() const { return key_; }

 private:
  TokenGenerator(std::string access_key, varn::token::SigningKey key)
      : access_key_(std::move(access_key)), key_(std::move(key)) {}

  std::string access_key_;  // exactly as given or generated
  varn::token::SigningKey key_;
};

template <>
struct PyClass<TokenGenerator> {
  static const ClassDef& def();
};

// "invalid access key: {}" with the TokenError's display text.
PendingError token_error_to_py(const varn::token::TokenError& error);

}  // namespace kavo::py
