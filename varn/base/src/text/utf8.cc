/*
 * Validates, repairs and encodes UTF-8. scan checks one sequence: the lead byte gives its length,
 * the second byte is held to a range that depends on the lead, and later bytes must be
 * continuations. check_utf8 skips ASCII bytes and calls scan on the others, stopping at the first
 * error. utf8_lossy walks the input the same way, but writes a replacement for each bad sequence
 * and goes on after it. append_utf8 is separate: it picks 1 to 4 bytes from the code point's size.
 */
#include "varn/base/src/text/utf8.h"

#include <cstdint>

namespace varn::text {
namespace {

// Length of the sequence a lead byte announces, 0 for a byte that cannot
// start one.
size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Valid range of the second byte after `lead`; the other continuation bytes
// are always 0x80..0xBF. These ranges exclude overlong forms, surrogates and
// code points above U+10FFFF.
bool second_byte_ok(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

// Scans one sequence at `i`; returns its length, or the Utf8Error detail.
std::optional<Utf8Error> scan(std::string_view s, size_t i, size_t& len) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = at(i);
  const size_t want = sequence_length(lead);
  // A byte that cannot lead a sequence counts as a one-byte invalid sequence.
  if (want == 0) return Utf8Error{i, 1};
  for (size_t k = 1; k < want; ++k) {
    // Running out of input before the sequence ends gives no error_len, so callers see it as
    // incomplete rather than invalid.
    if (i + k >= s.size()) return Utf8Error{i, std::nullopt};
    const bool ok = k == 1 ? second_byte_ok(lead, at(i + k)) : (at(i + k) & 0xC0) == 0x80;
    // error_len is k because the lead and the k-1 bytes before this one were fine. For E0 80, the
    // second byte is below A0, so error_len is 1.
    if (!ok) return Utf8Error{i, k};
  }
  len = want;
  return std::nullopt;
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes skip scan.
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (auto err = scan(bytes, i, len)) return err;
    i += len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 0;
    if (auto err = scan(bytes, i, len)) {
      out += "\xEF\xBF\xBD";
      // With no error_len, the rest of the input is one unfinished sequence. For "a" E2 82, it
      // becomes "a" plus one replacement.
      i += err->error_len.value_or(bytes.size() - i);
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // 0xE9 gives 0xC3 (0xE9 >> 6 = 3) then 0xA9 (the low six bits are 0x29).
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace varn::text
