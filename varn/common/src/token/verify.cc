/*
 * verify_token splits a token at its first and last dots and decodes and reads the header. Then,
 * following the mode flattened by checks_of into a Checks record, check_signature verifies the
 * signature before the payload is decoded and read, and the claims are validated last. Each
 * failure returns at once with its TokenError, so the first failing step decides the kind
 * reported. The header and the payload are read in every mode, DecodeOnly included.
 */
#include "varn/common/src/base64.h"
#include "varn/common/src/token/token.h"

namespace varn::token {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The mode's checks, looked up once.
struct Checks {
  bool signature = false;
  bool claims = false;
  bool allow_unsigned = false;
  Audience audience = Audience::kSfu;
  SignedDuration leeway{};
  // Points into the TokenValidation given to checks_of, so a Checks must not outlive it. It stays
  // null in the modes without signature checks, where it is never read.
  const VerificationKeys* keys = nullptr;
};

Checks checks_of(const TokenValidation& validation) {
  struct Visitor {
    Checks operator()(const DecodeOnly&) const { return {}; }
    Checks operator()(const ClaimsOnly& m) const {
      return {.claims = true, .audience = m.audience, .leeway = m.leeway};
    }
    Checks operator()(const SignatureOnly& m) const {
      return {.signature = true, .allow_unsigned = m.allow_unsigned, .keys = &m.keys};
    }
    Checks operator()(const SignatureAndClaims& m) const {
      return {.signature = true,
              .claims = true,
              .allow_unsigned = m.allow_unsigned,
              .audience = m.audience,
              .leeway = m.leeway,
              .keys = &m.keys};
    }
  };
  return std::visit(Visitor{}, validation);
}

Result<void, TokenError> check_signature(const Header& header, std::string_view signed_part,
                                         std::string_view signature_part, const Checks& checks) {
  // The signature part must be clean Base64url whatever the algorithm.
  auto signature = base64::decode_url(signature_part);
  // So a malformed signature part fails with kBase64 even when unsigned tokens are allowed.
  if (!signature) return Fail(TokenError::base64(signature.error()));
  if (header.alg == Algorithm::kNone) {
    if (checks.allow_unsigned) return {};
    return Fail(TokenError::of(TokenError::Kind::kUnsupportedAlgorithm));
  }
  // A header without "kid" reports the same kind as an id that is not in the map.
  if (!header.kid) return Fail(TokenError::of(TokenError::Kind::kUnknownKeyId));
  auto entry = checks.keys->find(*header.kid);
  // An id that is present but has no key pair counts as unknown.
  if (entry == checks.keys->end() || !entry->second) {
    return Fail(TokenError::of(TokenError::Kind::kUnknownKeyId));
  }
  // verify rejects any signature that did not decode to 64 bytes, so an empty or shortened
  // signature part ends here as kInvalidSignature rather than as a format error.
  if (!entry->second->verify(bytes_of(signed_part), *signature)) {
    return Fail(TokenError::of(TokenError::Kind::kInvalidSignature));
  }
  return {};
}

}  // namespace

Result<DecodedToken, TokenError> verify_token(std::string token, const TokenValidation& validation,
                                              std::optional<SignedDuration> now) {
  const std::string_view text = token;
  // The header ends at the first dot and the signature starts after the
  // last; a payload part holding a dot fails as Base64 below.
  size_t last_dot = text.rfind('.');
  size_t first_dot = text.find('.');
  // No dot, or only one: "abc", "h.p" and the empty text all fail with kFormat.
  if (last_dot == std::string_view::npos || first_dot == last_dot) {
    return Fail(TokenError::of(TokenError::Kind::kFormat));
  }
  std::string_view header_part = text.substr(0, first_dot);
  std::string_view payload_part = text.substr(first_dot + 1, last_dot - first_dot - 1);
  std::string_view signature_part = text.substr(last_dot + 1);

  auto header_json = base64::decode_url(header_part);
  if (!header_json) return Fail(TokenError::base64(header_json.error()));
  auto header = read_header(text_of(*header_json));
  if (!header) return Fail(TokenError::json(header.error().to_string()));

  const Checks checks = checks_of(validation);
  if (checks.signature) {
    // The signed text is the header and payload parts as written, up to the last dot. The payload
    // is not decoded yet, so a token with a bad payload and an unknown key id reports
    // kUnknownKeyId.
    auto verified = check_signature(*header, text.substr(0, last_dot), signature_part, checks);
    if (!verified) return Fail(std::move(verified).error());
  }

  auto claims_json = base64::decode_url(payload_part);
  if (!claims_json) return Fail(TokenError::base64(claims_json.error()));
  auto claims = read_claims(text_of(*claims_json));
  if (!claims) return Fail(TokenError::json(claims.error().to_string()));

  if (checks.claims) {
    auto valid = validate_claims(*claims, checks.leeway, checks.audience, now);
    if (!valid) return Fail(std::move(valid).error());
  }
  // token is the input text moved in unchanged. key_id comes from the header even in modes that
  // never checked the signature.
  return DecodedToken{
      .claims = std::move(*claims), .token = std::move(token), .key_id = std::move(header->kid)};
}

}  // namespace varn::token
