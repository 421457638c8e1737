/*
 * Tests the claim checks with table-driven cases against a fixed clock. Each case starts from
 * claims holding only uid and rid and changes one or two fields. The validation table pins the
 * error kind and its display text, including which check wins when several fail. Further tables
 * cover equality, audience lookup and address parsing.
 */
#include <gtest/gtest.h>

#include "varn/common/src/token/token.h"

namespace varn::token {
namespace {

using Kind = TokenError::Kind;

// A fixed instant used as the clock, so that time checks do not depend on when the test runs.
constexpr int64_t kNow = 1'700'000'000;

// uid and rid are the two fields read_claims requires; every other field stays none.
Claims base_claims() {
  Claims claims;
  claims.uid = "u";
  claims.rid = std::string("r");
  return claims;
}

TEST(ValidateClaimsTest, Table) {
  struct Case {
    const char* name;
    Claims claims;
    SignedDuration leeway;
    Audience audience;
    SignedDuration now;
    std::optional<Kind> error;
    const char* text;
  };
  // Copies the base claims and applies one change, so each case names only what it varies.
  auto with = [](auto change) {
    Claims claims = base_claims();
    change(claims);
    return claims;
  };
  const SignedDuration now{kNow, 0};
  const SignedDuration zero{};
  const SignedDuration minute{60, 0};
  // Edge cases in this table: nbf equal to now passes; exp equal to now fails with zero leeway; a
  // fractional now shows the subtraction's nanoseconds (now = kNow + 0.5 s against nbf = kNow + 1
  // gives 0.5 s early); and errors report the whole distance rather than the excess over the
  // leeway.
  Case cases[] = {
      {"plain", base_claims(), zero, Audience::kSfu, now, std::nullopt, ""},
      {"plain gateway", base_claims(), zero, Audience::kGateway, now, std::nullopt, ""},
      {"empty subject list", with([](Claims& c) { c.sub = std::vector<Subject>{}; }), zero,
       Audience::kSfu, now, Kind::kInvalidSubject, "token has invalid subject"},
      {"one subject", with([](Claims& c) { c.sub = Subject::kConnect; }), zero, Audience::kSfu, now,
       std::nullopt, ""},
      {"subject list", with([](Claims& c) { c.sub = std::vector{Subject::kConnect}; }), zero,
       Audience::kSfu, now, std::nullopt, ""},
      {"audience one match", with([](Claims& c) { c.aud = Audience::kSfu; }), zero, Audience::kSfu,
       now, std::nullopt, ""},
      {"audience one other", with([](Claims& c) { c.aud = Audience::kGateway; }), zero,
       Audience::kSfu, now, Kind::kInvalidAudience, "token has invalid audience"},
      {"audience list match", with([](Claims& c) {
         c.aud = std::vector{Audience::kSfu, Audience::kGateway};
       }),
       zero, Audience::kGateway, now, std::nullopt, ""},
      {"audience empty list", with([](Claims& c) { c.aud = std::vector<Audience>{}; }), zero,
       Audience::kSfu, now, Kind::kInvalidAudience, "token has invalid audience"},
      {"nbf one second ahead", with([](Claims& c) { c.nbf = kNow + 1; }), zero, Audience::kSfu, now,
       Kind::kNotYetValid, "token is not yet valid; PT1S too early"},
      {"nbf now", with([](Claims& c) { c.nbf = kNow; }), zero, Audience::kSfu, now, std::nullopt,
       ""},
      {"nbf half a second ahead",
       with([](Claims& c) { c.nbf = kNow + 1; }),
       zero,
       Audience::kSfu,
       {kNow, 500'000'000},
       Kind::kNotYetValid,
       "token is not yet valid; PT0.5S too early"},
      {"nbf within leeway", with([](Claims& c) { c.nbf = kNow + 60; }), minute, Audience::kSfu, now,
       std::nullopt, ""},
      {"nbf past leeway keeps the full distance", with([](Claims& c) { c.nbf = kNow + 61; }),
       minute, Audience::kSfu, now, Kind::kNotYetValid, "token is not yet valid; PT61S too early"},
      {"exp now", with([](Claims& c) { c.exp = kNow; }), zero, Audience::kSfu, now, Kind::kExpired,
       "token has expired; P0D too late"},
      {"exp one second ahead", with([](Claims& c) { c.exp = kNow + 1; }), zero, Audience::kSfu, now,
       std::nullopt, ""},
      {"exp a fraction past",
       with([](Claims& c) { c.exp = kNow; }),
       zero,
       Audience::kSfu,
       {kNow + 1, 500'000'000},
       Kind::kExpired,
       "token has expired; PT1.5S too late"},
      {"exp 30 s past with leeway", with([](Claims& c) { c.exp = kNow - 30; }), minute,
       Audience::kSfu, now, std::nullopt, ""},
      {"exp 60 s past with leeway", with([](Claims& c) { c.exp = kNow - 60; }), minute,
       Audience::kSfu, now, Kind::kExpired, "token has expired; PT60S too late"},
      {"subject before audience", with([](Claims& c) {
         // An empty subject list and a wrong audience together: the subject check runs first and
         // wins.
         c.sub = std::vector<Subject>{};
         c.aud = Audience::kGateway;
       }),
       zero, Audience::kSfu, now, Kind::kInvalidSubject, "token has invalid subject"},
      {"audience before times", with([](Claims& c) {
         // A wrong audience and a lapsed exp together: the audience error comes first.
         c.aud = Audience::kGateway;
         c.exp = kNow - 100;
       }),
       zero, Audience::kSfu, now, Kind::kInvalidAudience, "token has invalid audience"},
      {"nbf before exp", with([](Claims& c) {
         // A token that is both early and expired reports not-yet-valid, since nbf is checked
         // before exp.
         c.nbf = kNow + 5;
         c.exp = kNow - 5;
       }),
       zero, Audience::kSfu, now, Kind::kNotYetValid, "token is not yet valid; PT5S too early"},
      {"exp before the epoch", with([](Claims& c) { c.exp = -1; }), zero, Audience::kSfu, now,
       Kind::kExpired, "token has expired; PT1700000001S too late"},
  };
  for (const auto& c : cases) {
    auto result = validate_claims(c.claims, c.leeway, c.audience, c.now);
    if (!c.error) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only on a failing result.
      EXPECT_TRUE(result) << c.name << ": " << to_string(result.error());
      continue;
    }
    // ASSERT leaves the test on a case that wrongly passes, so error() below is never read from a
    // success.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, *c.error) << c.name;
    EXPECT_EQ(to_string(result.error()), c.text) << c.name;
  }
}

// Leaves now out; an exp one hour either side of the real clock gives a margin in case the clock
// moves while the test runs.
TEST(ValidateClaimsTest, WithoutNowReadsTheClock) {
  Claims claims = base_claims();
  claims.exp = system_now().seconds + 3600;
  EXPECT_TRUE(validate_claims(claims, {}, Audience::kSfu));
  claims.exp = system_now().seconds - 3600;
  EXPECT_FALSE(validate_claims(claims, {}, Audience::kSfu));
}

// Each case changes one field from the base claims and checks claims_equal in both argument
// orders. Times, tsp and pid are ignored, every other field counts, and none differs from an empty
// text or an empty list.
TEST(ClaimsEqualTest, ComparedAndIgnoredFields) {
  struct Case {
    const char* name;
    void (*change)(Claims&);
    bool equal;
  } cases[] = {
      {"same", [](Claims&) {}, true},
      {"exp", [](Claims& c) { c.exp = 5; }, true},
      {"nbf", [](Claims& c) { c.nbf = 5; }, true},
      {"tsp", [](Claims& c) { c.tsp = 5; }, true},
      {"pid", [](Claims& c) { c.pid = 5; }, true},
      {"uid", [](Claims& c) { c.uid = "v"; }, false},
      {"cid", [](Claims& c) { c.cid = ""; }, false},  // none never equals a text
      {"nsp", [](Claims& c) { c.nsp = "n"; }, false},
      {"adr", [](Claims& c) { c.adr = "h:1"; }, false},
      {"ups", [](Claims& c) { c.ups = "x"; }, false},
      {"rid one vs many", [](Claims& c) { c.rid = std::vector<std::string>{"r"}; }, false},
      {"rid text", [](Claims& c) { c.rid = std::string("s"); }, false},
      {"sub", [](Claims& c) { c.sub = Subject::kConnect; }, false},
      {"aud", [](Claims& c) { c.aud = Audience::kSfu; }, false},
      {"tgs empty", [](Claims& c) { c.tgs = std::vector<std::string>{}; }, false},
  };
  for (const auto& c : cases) {
    Claims changed = base_claims();
    c.change(changed);
    EXPECT_EQ(claims_equal(base_claims(), changed), c.equal) << c.name;
    EXPECT_EQ(claims_equal(changed, base_claims()), c.equal) << c.name;
  }
}

// Lists compare element by element in order, so the same audiences reversed differ, and a repeated
// subject differs from a single one in a list.
TEST(ClaimsEqualTest, ListsCompareInOrder) {
  Claims a = base_claims(), b = base_claims();
  a.aud = std::vector{Audience::kSfu, Audience::kGateway};
  b.aud = std::vector{Audience::kGateway, Audience::kSfu};
  EXPECT_FALSE(claims_equal(a, b));
  a.tgs = std::vector<std::string>{"x", "y"};
  b = a;
  EXPECT_TRUE(claims_equal(a, b));
  b.tgs = std::vector<std::string>{"y", "x"};
  EXPECT_FALSE(claims_equal(a, b));
  a.sub = b.sub = std::vector<Subject>{Subject::kConnect};
  b.tgs = a.tgs;
  EXPECT_TRUE(claims_equal(a, b));
  b.sub = std::vector<Subject>{Subject::kConnect, Subject::kConnect};
  EXPECT_FALSE(claims_equal(a, b));
}

// if_absent is returned only when aud is none; an empty list never matches, whatever if_absent
// says.
TEST(ClaimsHasAudienceTest, Table) {
  using Aud = std::optional<OneOrMany<Audience>>;
  struct Case {
    Aud aud;
    Audience audience;
    bool if_absent;
    bool expected;
  } cases[] = {
      {std::nullopt, Audience::kSfu, true, true},
      {std::nullopt, Audience::kSfu, false, false},
      {Audience::kSfu, Audience::kSfu, false, true},
      {Audience::kGateway, Audience::kSfu, true, false},
      {std::vector<Audience>{}, Audience::kSfu, true, false},
      {std::vector{Audience::kGateway, Audience::kSfu}, Audience::kSfu, false, true},
      {std::vector{Audience::kGateway}, Audience::kSfu, true, false},
  };
  for (const auto& c : cases) {
    Claims claims = base_claims();
    claims.aud = c.aud;
    EXPECT_EQ(claims_has_audience(claims, c.audience, c.if_absent), c.expected);
  }
}

// adr is parsed as an https URL. A missing port becomes 443, IPv6 brackets are dropped from the
// host, and a path and query are accepted. Spaces, an empty text, user info and a port beyond
// 65535 give none.
TEST(ClaimsAddressUrlTest, Table) {
  struct Case {
    std::optional<std::string> adr;
    std::optional<std::string> host;
    uint16_t port;
  } cases[] = {
      {std::nullopt, std::nullopt, 0},
      {"sfu.example.com:4433", "sfu.example.com", 4433},
      {"10.0.0.1", "10.0.0.1", 443},
      {"[::1]:8443", "::1", 8443},
      {"sfu.example.com:4433/room?x=1", "sfu.example.com", 4433},
      {"host name:1", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"user@host:1", std::nullopt, 0},
      {"host:99999", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Claims claims = base_claims();
    claims.adr = c.adr;
    auto url = claims_address_url(claims);
    // ASSERT stops at the first case whose presence differs, so url is never dereferenced when it
    // is absent.
    ASSERT_EQ(url.has_value(), c.host.has_value()) << c.adr.value_or("(none)");
    if (!url) continue;
    EXPECT_EQ(url->scheme, http::Scheme::kHttps);
    EXPECT_EQ(url->host, *c.host);
    EXPECT_EQ(url->port, c.port);
  }
}

}  // namespace
}  // namespace varn::token
