/*
 * Converts between byte vectors and the hex text used in test tables. Parsing toggles a quoted
 * mode at each double quote, so names can be written as literal text among the hex digits.
 */
#include "varn/common/src/testing/hex.h"

#include <cassert>

namespace varn::testing {
namespace {

// Returns the digit's value in either letter case, or -1, which from_hex's assert rejects.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> from_hex(std::string_view text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) {
      bytes.push_back(static_cast<uint8_t>(c));
      continue;
    }
    if (c == ' ' || c == '\n') continue;
    const int d = digit(c);
    assert(d >= 0 && "bad hex digit");
    // high holds the first digit of a pair until the second arrives, so the two digits of a byte
    // can be separated by spaces.
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  assert(high < 0 && !quoted && "odd hex text");
  return bytes;
}

std::string to_hex(std::span<const uint8_t> bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += separator;
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace varn::testing
