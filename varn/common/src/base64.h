// Strict Base64 (RFC 4648): the standard alphabet with padding and the
// URL-safe alphabet without.
//
// The decoders accept exactly one text per byte string: no whitespace, no
// line breaks, no missing or surplus padding and no non-zero unused bits in
// the last character. Lax decoders map several texts to the same bytes,
// which would let a token signature be altered without failing to verify.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn/base/src/result.h"

namespace varn::base64 {

struct DecodeError {
  enum class Kind : uint8_t {
    kInvalidByte,        // a character outside the alphabet (or "=" out of place)
    kInvalidLength,      // no whole number of bytes can be written this long
    kInvalidLastSymbol,  // the last character has non-zero unused bits
    kInvalidPadding,     // padding missing, surplus, or where none is allowed
  };
  Kind kind;
  // Of the offending character (kInvalidByte, kInvalidLastSymbol,
  // kInvalidPadding). The character itself is not kept: what is decoded
  // here is keys and tokens, and an error text must not give away any of it.
  size_t offset = 0;

  bool operator==(const DecodeError&) const = default;
};

// Display text, e.g. "invalid character at offset 44".
std::string to_string(const DecodeError& error);

// Standard alphabet ("+", "/") with "=" padding to a multiple of 4 characters.
std::string encode_standard(std::span<const uint8_t> bytes);
// URL-safe alphabet ("-", "_") without padding.
std::string encode_url(std::span<const uint8_t> bytes);

// Decodes standard Base64 with canonical padding. Errors: kInvalidByte for
// any character outside the alphabet or an "=" before the final group,
// kInvalidLength when the length is not a multiple of 4, kInvalidPadding for
// a final group with three "=", kInvalidLastSymbol for non-zero unused bits.
Result<std::vector<uint8_t>, DecodeError> decode_standard(std::string_view text);

// Decodes URL-safe Base64 without padding. Errors: kInvalidPadding for any
// "=", kInvalidByte for other characters outside the alphabet,
// kInvalidLength when the length is 1 modulo 4, kInvalidLastSymbol for
// non-zero unused bits.
Result<std::vector<uint8_t>, DecodeError> decode_url(std::string_view text);

}  // namespace varn::base64
