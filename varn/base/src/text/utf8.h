// UTF-8 validation with the error detail that readers report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::text {

// Where and how a byte string stops being UTF-8: `valid_up_to` bytes form
// valid text; `error_len` is the length of the invalid sequence that follows
// (1 to 3), or none when the input ends inside a sequence that could still
// be completed.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
};

// Checks that `bytes` is UTF-8 as RFC 3629 defines it (no surrogates, no
// overlong forms, nothing above U+10FFFF). Returns none when it is.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) {
  return !check_utf8(bytes).has_value();
}

// Decodes `bytes`, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF; surrogates are
// written as their three-byte form, which callers must not do for text).
void append_utf8(std::string& out, uint32_t code_point);

}  // namespace varn::text
