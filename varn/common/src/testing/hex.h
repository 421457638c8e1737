// Hex helpers for byte-vector tables in tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::testing {

// Parses hex digits, ignoring spaces: "81 a4 50" -> {0x81, 0xa4, 0x50}.
// Text in double quotes is taken byte for byte: "a4 \"Ping\"".
std::vector<uint8_t> from_hex(std::string_view text);

// Lowercase hex digits, each byte's pair apart from the next by `separator`.
std::string to_hex(std::span<const uint8_t> bytes, std::string_view separator = " ");

}  // namespace varn::testing
