// ASCII character tests for HTTP's case-insensitive texts (scheme, header
// names, chunk sizes): no locale, so the bytes mean the same on every machine.
#pragma once

#include <algorithm>
#include <string_view>

namespace varn::http {

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace varn::http
