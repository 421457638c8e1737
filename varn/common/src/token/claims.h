// The two JSON records of a token: its header and its claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/result.h"

namespace varn::token {

// The header's "alg".
enum class Algorithm : uint8_t { kNone = 0, kEdDsa = 1 };  // "none", "EdDSA"

// Who a token is meant for.
enum class Audience : uint8_t { kSfu = 0, kGateway = 1 };  // "sfu" (room server), "gateway"

// A token's subject; "connect" is the only one.
enum class Subject : uint8_t { kConnect = 0 };

// One value (index 0, a bare JSON value) or a list (index 1, a JSON array,
// possibly empty). A one-element list is not the same as one value.
template <class T>
using OneOrMany = std::variant<T, std::vector<T>>;

// Timestamps are whole seconds since 1970-01-01T00:00:00Z. We accept the
// four-digit years of ISO 8601, -9999-01-01 to 9999-12-31; arithmetic on
// them then never overflows.
constexpr int64_t kMinTimestamp = -377'705'116'800;
constexpr int64_t kMaxTimestamp = 253'402'300'799;

struct Header {
  Algorithm alg = Algorithm::kNone;
  std::optional<std::string> kid;  // key id text

  bool operator==(const Header&) const = default;
};

// The claims the networking layer understands; other keys are skipped.
// Optional members are none when the key is absent or null.
struct Claims {
  std::string uid;
  std::optional<std::string> cid;
  OneOrMany<std::string> rid;
  std::optional<std::string> nsp;
  std::optional<std::string> adr;  // the room server's "host:port"
  std::optional<std::string> ups;
  std::optional<OneOrMany<Subject>> sub;
  std::optional<OneOrMany<Audience>> aud;
  std::optional<int64_t> exp;  // expired from this second on
  std::optional<int64_t> nbf;  // not valid before this second
  std::optional<std::vector<std::string>> tgs;
  std::optional<int64_t> tsp;
  std::optional<uint32_t> pid;

  bool operator==(const Claims&) const = default;
};

// Reads one JSON value (an object keyed by field name, unknown keys skipped,
// or an array of every field in order) with only JSON whitespace around it.
// Errors are the strict JSON reader's, with their place: malformed text,
// "missing field `uid`", "duplicate field `kid`", "invalid length 3,
// expected struct Claims with 13 elements", and a refused value after the
// name of its field (in the array form with its place, "`uid` (element
// 0): ..."): "`alg`: unknown variant `HS256`, expected `none` or
// `EdDSA`", "`nbf`: value is not a legal timestamp: {}", wrong types and
// values ("`exp`: invalid type: floating point `1.5`, expected a unix
// timestamp in seconds", "`pid`: invalid value: integer `-1`, expected
// u32"); a list claim names its first refused element ("`aud`: unknown
// variant `room`, expected `sfu` or `gateway`").
Result<Header, json::JsonError> read_header(std::string_view json);
Result<Claims, json::JsonError> read_claims(std::string_view json);

}  // namespace varn::token
