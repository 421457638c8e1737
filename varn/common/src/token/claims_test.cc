/*
 * Tests read_claims and read_header on JSON text. The object form, keyed by field name, and the
 * array form, with every field in declared order, must yield the same values. Tables cover each
 * accepted value shape and each refusal, with its exact message where one is pinned; a nullptr
 * message accepts any error.
 */
#include "varn/common/src/token/claims.h"

#include <gtest/gtest.h>

namespace varn::token {
namespace {

// Records a failure with the reader's message and returns default Claims, so a refused text also
// fails the comparison that follows.
Claims claims_of(std::string_view json) {
  auto claims = read_claims(json);
  EXPECT_TRUE(claims) << json << ": " << claims.error().to_string();
  return claims ? *claims : Claims{};
}

// The two required fields alone suffice for a successful read.
TEST(ReadClaimsTest, MinimalHasEveryOptionalFieldNone) {
  Claims c = claims_of(R"({"uid":"u","rid":"r"})");
  EXPECT_EQ(c.uid, "u");
  // rid compares as the one-value alternative; a one-element list would not be equal.
  EXPECT_EQ(c.rid, OneOrMany<std::string>("r"));
  EXPECT_FALSE(c.cid || c.nsp || c.adr || c.ups || c.sub || c.aud || c.exp || c.nbf || c.tgs ||
               c.tsp || c.pid);
}

// All thirteen fields are set, with edge values: nbf before the epoch, tsp of zero and pid at the
// largest u32.
TEST(ReadClaimsTest, EveryFieldInObjectAndArrayForm) {
  Claims expected;
  expected.uid = "u";
  expected.cid = "c";
  expected.rid = std::vector<std::string>{"a", "b"};
  expected.nsp = "n";
  expected.adr = "h:1";
  expected.ups = "p";
  expected.sub = std::vector<Subject>{Subject::kConnect};
  expected.aud = std::vector<Audience>{Audience::kSfu, Audience::kGateway};
  expected.exp = 1'700'000'000;
  expected.nbf = -1;
  expected.tgs = std::vector<std::string>{"t1", "t2"};
  expected.tsp = 0;
  expected.pid = 4'294'967'295u;
  EXPECT_EQ(claims_of(R"({"uid":"u","cid":"c","rid":["a","b"],"nsp":"n","adr":"h:1","ups":"p",
      "sub":["connect"],"aud":["sfu","gateway"],"exp":1700000000,"nbf":-1,"tgs":["t1","t2"],
      "tsp":0,"pid":4294967295})"),
            expected);
  // The array form lists the same thirteen values in the member order of Claims.
  EXPECT_EQ(claims_of(R"(["u","c",["a","b"],"n","h:1","p",["connect"],["sfu","gateway"],
      1700000000,-1,["t1","t2"],0,4294967295])"),
            expected);
  // Keys in any order, whitespace around, unknown keys of any shape skipped.
  EXPECT_EQ(claims_of(" \t\r\n{\"pid\":4294967295,\"x\":{\"y\":[1,{}]},\"tsp\":0,\"tgs\":[\"t1\","
                      "\"t2\"],\"nbf\":-1,\"exp\":1700000000,\"aud\":[\"sfu\",\"gateway\"],"
                      "\"sub\":[\"connect\"],\"ups\":\"p\",\"adr\":\"h:1\",\"nsp\":\"n\","
                      "\"rid\":[\"a\",\"b\"],\"cid\":\"c\",\"uid\":\"u\"} \n"),
            expected);
}

// Accepted shapes: rid, aud and sub as one value or a list, with an empty list kept apart from
// none; an enum also as an object holding its name with a null value; null read as absent; the
// largest timestamp; JSON escapes decoded to UTF-8 bytes; and keys matched case-sensitively, so
// UID is an unknown key and is skipped.
TEST(ReadClaimsTest, ValueForms) {
  struct Case {
    const char* json;
    bool (*check)(const Claims&);
  } cases[] = {
      {R"({"uid":"u","rid":["a","b"],"aud":"sfu"})",
       [](const Claims& c) {
         // A list rid and a single aud in one text show that each field keeps its own form.
         return c.rid == OneOrMany<std::string>(std::vector<std::string>{"a", "b"}) &&
                c.aud == OneOrMany<Audience>(Audience::kSfu);
       }},
      {R"({"uid":"u","rid":"r","aud":[]})",
       [](const Claims& c) { return c.aud == OneOrMany<Audience>(std::vector<Audience>{}); }},
      {R"({"uid":"u","rid":"r","sub":[]})",
       [](const Claims& c) { return c.sub == OneOrMany<Subject>(std::vector<Subject>{}); }},
      {R"({"uid":"u","rid":[]})",
       [](const Claims& c) { return c.rid == OneOrMany<std::string>(std::vector<std::string>{}); }},
      {R"({"uid":"u","rid":"r","sub":"connect"})",
       [](const Claims& c) { return c.sub == OneOrMany<Subject>(Subject::kConnect); }},
      {R"({"uid":"u","rid":"r","aud":{"gateway":null}})",
       [](const Claims& c) { return c.aud == OneOrMany<Audience>(Audience::kGateway); }},
      {R"({"uid":"u","rid":"r","aud":[{"sfu":null},"gateway"]})",
       [](const Claims& c) {
         // Object-form and plain enum values mix freely within one list.
         return c.aud ==
                OneOrMany<Audience>(std::vector<Audience>{Audience::kSfu, Audience::kGateway});
       }},
      {R"({"uid":"u","rid":"r","exp":null,"cid":null,"tgs":null,"pid":null,"aud":null})",
       [](const Claims& c) { return !c.exp && !c.cid && !c.tgs && !c.pid && !c.aud; }},
      {R"({"uid":"u","rid":"r","exp":-1})", [](const Claims& c) { return c.exp == -1; }},
      {R"({"uid":"u","rid":"r","exp":253402300799})",
       [](const Claims& c) { return c.exp == 253'402'300'799; }},
      {R"({"uid":"u","rid":"r","pid":0})", [](const Claims& c) { return c.pid == 0u; }},
      {R"({"uid":"\u00fc\n","rid":"r"})", [](const Claims& c) { return c.uid == "\xc3\xbc\n"; }},
      {R"({"UID":"x","uid":"u","rid":"r"})", [](const Claims& c) { return c.uid == "u"; }},
  };
  // ASSERT ends the test at the first refused text, so check is never called on a failed result.
  for (const auto& c : cases) {
    auto claims = read_claims(c.json);
    ASSERT_TRUE(claims) << c.json << ": " << claims.error().to_string();
    EXPECT_TRUE(c.check(*claims)) << c.json;
  }
}

// Refusals: missing or duplicate fields (a duplicate counts even after a null); wrong enum
// spellings and types; fractions, exponent notation such as 1e3 and strings where a timestamp is
// expected; pid outside u32; wrong array lengths; non-object top-level values; and anything other
// than JSON whitespace after the value.
TEST(ReadClaimsTest, Refusals) {
  // Timestamps are range-checked. 253402300800 is one past kMaxTimestamp, and even the int64
  // minimum and the u64 maximum are reported as illegal timestamps, not as type errors.
  struct Case {
    const char* json;
    const char* message;  // nullptr: any message
  } cases[] = {
      {R"({"rid":"r"})", "missing field `uid`"},
      {R"({"uid":"u"})", "missing field `rid`"},
      {R"({})", "missing field `uid`"},
      {R"({"UID":"u","rid":"r"})", "missing field `uid`"},
      {R"({"uid":"u","uid":"v","rid":"r"})", "duplicate field `uid`"},
      {R"({"uid":"u","rid":"r","exp":null,"exp":5})", "duplicate field `exp`"},
      {R"({"uid":"u","rid":"r","aud":"SFU"})",
       "`aud`: unknown variant `SFU`, expected `sfu` or `gateway`"},
      {R"({"uid":"u","rid":"r","aud":["sfu","room"]})",
       "`aud`: unknown variant `room`, expected `sfu` or `gateway`"},
      {R"({"uid":"u","rid":"r","aud":5})",
       "`aud`: invalid type: integer `5`, expected enum Audience"},
      {R"({"uid":"u","rid":"r","sub":"join"})",
       "`sub`: unknown variant `join`, expected `connect`"},
      {R"({"uid":"u","rid":5})", "`rid`: invalid type: integer `5`, expected a string"},
      {R"({"uid":"u","rid":["a",5]})", "`rid`: invalid type: integer `5`, expected a string"},
      {R"({"uid":"u","rid":"r","exp":1700000000.5})",
       "`exp`: invalid type: floating point `1700000000.5`, expected a unix timestamp in seconds"},
      {R"({"uid":"u","rid":"r","exp":"1700000000"})",
       "`exp`: invalid type: string \"1700000000\", expected a unix timestamp in seconds"},
      {R"({"uid":"u","rid":"r","exp":1e3})", nullptr},
      {R"({"uid":"u","rid":"r","nbf":253402300800})",
       "`nbf`: value is not a legal timestamp: 253402300800"},
      {R"({"uid":"u","rid":"r","tsp":-9223372036854775808})",
       "`tsp`: value is not a legal timestamp: -9223372036854775808"},
      {R"({"uid":"u","rid":"r","exp":18446744073709551615})",
       "`exp`: value is not a legal timestamp: 18446744073709551615"},
      {R"({"uid":"u","rid":"r","pid":4294967296})",
       "`pid`: invalid value: integer `4294967296`, expected u32"},
      {R"({"uid":"u","rid":"r","pid":-1})", "`pid`: invalid value: integer `-1`, expected u32"},
      {R"({"uid":"u","rid":"r","pid":1.0})",
       "`pid`: invalid type: floating point `1.0`, expected u32"},
      {R"({"uid":"u","rid":"r","pid":true})", "`pid`: invalid type: boolean `true`, expected u32"},
      {R"({"uid":5,"rid":"r"})", "`uid`: invalid type: integer `5`, expected a string"},
      {R"({"uid":null,"rid":"r"})", "`uid`: invalid type: unit value, expected a string"},
      {R"({"uid":"u","rid":"r","cid":[]})", "`cid`: invalid type: sequence, expected a string"},
      {R"({"uid":"u","rid":"r","tgs":"t"})",
       "`tgs`: invalid type: string \"t\", expected a sequence"},
      {R"({"uid":"u","rid":"r","tgs":[1]})", "`tgs`: invalid type: integer `1`, expected a string"},
      // The array form names the field and its place: claims wrapped in an
      // array fail at element 0.
      {R"(["u",null,5])", "`rid` (element 2): invalid type: integer `5`, expected a string"},
      {R"([{"uid":"u","rid":"r"}])", "`uid` (element 0): invalid type: map, expected a string"},
      {R"(["u","c","r"])", "invalid length 3, expected struct Claims with 13 elements"},
      {R"("claims")", "invalid type: string \"claims\", expected struct Claims"},
      {R"(5)", "invalid type: integer `5`, expected struct Claims"},
      {R"({"uid":"u","rid":"r"},)", nullptr},    // trailing comma
      {R"({"uid":"u","rid":"r"} {})", nullptr},  // a second value
      {R"({"uid":"u","rid":"r",})", nullptr},
      {R"({"uid":"u","rid":"r")", nullptr},
      {"", nullptr},
      {"{\"uid\":\"u\",\"rid\":\"r\"}\f", nullptr},  // form feed is no JSON whitespace
  };
  // Every case must be refused; the message is compared only when the case pins one.
  for (const auto& c : cases) {
    auto claims = read_claims(c.json);
    ASSERT_FALSE(claims) << c.json;
    if (c.message != nullptr) {
      EXPECT_EQ(claims.error().message, c.message) << c.json;
    }
  }
}

// Header reading follows the claims rules. typ and other unknown keys are skipped, alg spellings
// are case-sensitive, an object-form alg with a non-null value is refused, kid text is kept as
// given, and the array form needs exactly two elements.
TEST(ReadHeaderTest, Table) {
  struct Case {
    const char* json;
    // header is set for texts that must parse; message applies only to refusals, and nullptr
    // accepts any message.
    std::optional<Header> header;
    const char* message;
  } cases[] = {
      {R"({"alg":"EdDSA"})", Header{Algorithm::kEdDsa, std::nullopt}, ""},
      {R"({"alg":"none","kid":null})", Header{Algorithm::kNone, std::nullopt}, ""},
      {R"({"typ":"JWT","kid":"AT+CK2av2JjL","alg":"EdDSA"})",
       Header{Algorithm::kEdDsa, "AT+CK2av2JjL"}, ""},
      {R"({"alg":{"EdDSA":null}})", Header{Algorithm::kEdDsa, std::nullopt}, ""},
      {R"(["EdDSA","k"])", Header{Algorithm::kEdDsa, "k"}, ""},
      {R"({"kid":"k"})", std::nullopt, "missing field `alg`"},
      {R"({"alg":"HS256"})", std::nullopt,
       "`alg`: unknown variant `HS256`, expected `none` or `EdDSA`"},
      {R"({"alg":"eddsa"})", std::nullopt,
       "`alg`: unknown variant `eddsa`, expected `none` or `EdDSA`"},
      {R"({"alg":{"EdDSA":1}})", std::nullopt, nullptr},
      {R"({"alg":"EdDSA","alg":"none"})", std::nullopt, "duplicate field `alg`"},
      {R"({"alg":"EdDSA","kid":5})", std::nullopt,
       "`kid`: invalid type: integer `5`, expected a string"},
      {R"(["EdDSA"])", std::nullopt, "invalid length 1, expected struct Header with 2 elements"},
      {R"({"alg":"EdDSA"}x)", std::nullopt, nullptr},
  };
  // Parsed results compare the whole Header, so a wrong kid fails the test as well as a wrong alg.
  for (const auto& c : cases) {
    auto header = read_header(c.json);
    if (c.header) {
      ASSERT_TRUE(header) << c.json << ": " << header.error().to_string();
      EXPECT_EQ(*header, *c.header) << c.json;
      continue;
    }
    ASSERT_FALSE(header) << c.json;
    if (c.message != nullptr) {
      EXPECT_EQ(header.error().message, c.message) << c.json;
    }
  }
}

}  // namespace
}  // namespace varn::token
