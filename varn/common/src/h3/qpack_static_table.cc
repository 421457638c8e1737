/*
 * Holds the 99 fixed name/value pairs of the QPACK static table and offers two ways in: direct
 * access by index and a search by name and value. An entry's index is its position in the array,
 * so the row order is part of the format and must not change. The search walks every row in index
 * order. It returns at the first row equal in both name and value, and otherwise reports the first
 * row whose name alone is equal.
 */
#include "varn/common/src/h3/qpack_static_table.h"

#include <array>
#include <cassert>

namespace varn::h3 {
namespace {

// RFC 9204, appendix A.
constexpr std::array<StaticEntry, kStaticTableSize> kStaticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

}  // namespace

// Returns a reference into the constexpr array, so the entry lives for the whole program.
const StaticEntry& static_table_entry(size_t index) {
  // The range precondition is checked only by this assert, which is compiled out when NDEBUG is
  // defined.
  assert(index < kStaticTable.size());
  return kStaticTable[index];
}

// Example: ":method" with "GET" first meets the name at row 15 ("CONNECT") and records a name
// match, then returns the full match at 17. With "PATCH" it returns {kName, 15}.
StaticMatch lookup_static_table(std::string_view name, std::string_view value) {
  StaticMatch match;
  for (size_t i = 0; i < kStaticTable.size(); ++i) {
    if (kStaticTable[i].name != name) continue;
    // Indices stop at 98, so the narrowing cast to uint8_t keeps the value.
    if (kStaticTable[i].value == value) return {StaticMatch::Kind::kFull, static_cast<uint8_t>(i)};
    // Only the first name match is kept, but the scan goes on because a full match can come later:
    // ":status" "100" is row 63, after the name first appears at 24.
    if (match.kind == StaticMatch::Kind::kNone)
      match = {StaticMatch::Kind::kName, static_cast<uint8_t>(i)};
  }
  // When no name is equal, this is the default: kNone with index 0. Callers must check kind before
  // using index.
  return match;
}

}  // namespace varn::h3
