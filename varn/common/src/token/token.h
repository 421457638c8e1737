// Signed room tokens (JWT with EdDSA): signing, decoding with the checks the
// caller asks for, and the operations on claims the room client needs.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "varn/base/src/result.h"
#include "varn/common/src/http/url.h"
#include "varn/common/src/token/access_key.h"
#include "varn/common/src/token/claims.h"
#include "varn/common/src/token/duration.h"
#include "varn/common/src/token/token_error.h"

namespace varn::token {

// Public keys by key id text; an entry without a key pair counts as unknown.
// Only the public half of each pair is used.
using VerificationKeys = std::map<std::string, std::optional<Ed25519KeyPair>, std::less<>>;

// What verify_token checks, in four modes.
struct DecodeOnly {};
struct ClaimsOnly {
  Audience audience = Audience::kSfu;
  SignedDuration leeway{};
};
struct SignatureOnly {
  bool allow_unsigned = false;
  VerificationKeys keys;
};
struct SignatureAndClaims {
  Audience audience = Audience::kSfu;
  bool allow_unsigned = false;
  SignedDuration leeway{};
  VerificationKeys keys;
};
using TokenValidation = std::variant<DecodeOnly, ClaimsOnly, SignatureOnly, SignatureAndClaims>;

struct DecodedToken {
  Claims claims;
  std::string token;                  // the text that was verified
  std::optional<std::string> key_id;  // the header's "kid"
};

// Signs `payload` exactly as given (it is not parsed, checked or changed):
// base64url({"alg":"EdDSA","kid":K}) "." base64url(payload) "." base64url(sig).
// Without a key pair the algorithm is "none" and the last part is empty;
// without a key id the header has no "kid". Cannot fail.
std::string sign_token(const SigningKey& key, std::span<const uint8_t> payload);

// Decodes a token and checks what `validation` asks for. `now` (time since
// the epoch) stands for the system clock in the claims checks when given.
// Errors: kFormat (fewer than two dots), kBase64, kJson, and in the signature
// modes kUnsupportedAlgorithm (alg "none" not allowed), kUnknownKeyId,
// kInvalidSignature; in the claims modes those of validate_claims.
Result<DecodedToken, TokenError> verify_token(std::string token, const TokenValidation& validation,
                                              std::optional<SignedDuration> now = std::nullopt);

// Checks, in order, subject (an empty list fails: kInvalidSubject), audience
// (when present it must hold `audience`: kInvalidAudience), "nbf" (more than
// `leeway` ahead of now: kNotYetValid with the full distance) and "exp" (now
// at least `leeway` past it: kExpired with the full distance).
Result<void, TokenError> validate_claims(const Claims& claims, SignedDuration leeway,
                                         Audience audience,
                                         std::optional<SignedDuration> now = std::nullopt);

// Whether two tokens say the same: uid, cid, rid, nsp, adr, ups, sub, aud and
// tgs are equal; exp, nbf, tsp and pid are not compared.
bool claims_equal(const Claims& a, const Claims& b);

// Whether "aud" holds `audience`; `if_absent` when there is no "aud".
bool claims_has_audience(const Claims& claims, Audience audience, bool if_absent);

// The room server's URL: "https://" followed by "adr", or none when "adr" is
// absent or the text does not read as an https URL.
std::optional<http::Url> claims_address_url(const Claims& claims);

}  // namespace varn::token
