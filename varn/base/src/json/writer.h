// Pieces of compact JSON text: strings, numbers and whole JsonValue trees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varn/base/src/json/value.h"

namespace varn::json {

// Appends `text` (UTF-8) as a JSON string: the quotation mark and the
// backslash escaped with a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b,
// \t, \n, \f, \r; every other byte below 0x20 as \u00XX with lowercase hex;
// 0x7F, the slash and all non-ASCII characters as they are.
void append_string(std::string& out, std::string_view text);

void append_uint(std::string& out, uint64_t value);
void append_int(std::string& out, int64_t value);

// Appends `value` as compact JSON (no whitespace; members in stored order;
// floats in the layout of float_format.h; a non-finite float as null).
// Iterative, so any depth is safe.
void append_value(std::string& out, const JsonValue& value);

inline std::string to_json(const JsonValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace varn::json
