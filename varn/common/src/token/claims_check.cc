/*
 * Enforces a token's policy claims and offers helpers over decoded Claims. validate_claims checks
 * a non-empty subject list, the caller's audience, not-before and expiry in that order, and
 * returns only the first failure.
 */
#include <algorithm>

#include "varn/common/src/token/token.h"

namespace varn::token {

Result<void, TokenError> validate_claims(const Claims& claims, SignedDuration leeway,
                                         Audience audience, std::optional<SignedDuration> now) {
  const SignedDuration current = now ? *now : system_now();
  if (claims.sub) {
    const auto* many = std::get_if<std::vector<Subject>>(&*claims.sub);
    if (many != nullptr && many->empty()) {
      return Fail(TokenError::of(TokenError::Kind::kInvalidSubject));
    }
  }
  if (claims.aud && !claims_has_audience(claims, audience, true)) {
    return Fail(TokenError::of(TokenError::Kind::kInvalidAudience));
  }
  if (claims.nbf) {
    // Strictly greater than the leeway: with a 60 s leeway, nbf = now + 60 passes and now + 61
    // fails, and the error reports the full 61 s, not the 1 s past the leeway.
    SignedDuration early = SignedDuration::from_seconds(*claims.nbf) - current;
    if (early > leeway) return Fail(TokenError::not_yet_valid(early));
  }
  if (claims.exp) {
    SignedDuration late = current - SignedDuration::from_seconds(*claims.exp);
    // At least the leeway fails, so with zero leeway exp = now already counts as expired, 0 s
    // late.
    if (late >= leeway) return Fail(TokenError::expired(late));
  }
  return {};
}

// Leaves out exp, nbf, tsp and pid, so claims that differ only in those fields compare equal.
bool claims_equal(const Claims& a, const Claims& b) {
  // Subject has a single value, so comparing "sub" as a whole compares its
  // variant and, for lists, their lengths.
  return a.uid == b.uid && a.cid == b.cid && a.rid == b.rid && a.nsp == b.nsp && a.adr == b.adr &&
         a.ups == b.ups && a.sub == b.sub && a.aud == b.aud && a.tgs == b.tgs;
}

bool claims_has_audience(const Claims& claims, Audience audience, bool if_absent) {
  if (!claims.aud) return if_absent;
  if (const auto* one = std::get_if<Audience>(&*claims.aud)) return *one == audience;
  const auto& many = std::get<std::vector<Audience>>(*claims.aud);
  return std::find(many.begin(), many.end(), audience) != many.end();
}

std::optional<http::Url> claims_address_url(const Claims& claims) {
  if (!claims.adr) return std::nullopt;
  // adr carries no scheme, so https is prefixed; any parse failure gives none rather than an
  // error.
  auto url = http::parse_url("https://" + *claims.adr);
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace varn::token
