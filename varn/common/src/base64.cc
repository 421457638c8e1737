/*
 * Encodes bytes to Base64 text and decodes it back, in the standard alphabet with "=" padding and
 * the URL-safe alphabet without padding. Both public decoders first scan the whole text for
 * characters outside their alphabet and for misplaced "=", then check the length, and only then
 * pass the unpadded text to one shared bit-accumulating decoder. That decoder rejects non-zero
 * unused bits in the last character, so each byte string has exactly one accepted text. Each
 * alphabet has a 256-entry lookup table built at compile time, which maps every byte to its 6-bit
 * value or to kInvalid.
 */
#include "varn/common/src/base64.h"

#include <openssl/crypto.h>

#include <array>
#include <cassert>
#include <cstdio>

namespace varn::base64 {
namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Marks bytes outside an alphabet in the lookup tables; it can't collide with a real value,
// because real values are 0 to 63.
constexpr uint8_t kInvalid = 0xFF;

// Starts every entry as kInvalid, then writes each of the alphabet's 64 characters with its index.
// "=" is in neither alphabet, so it maps to kInvalid, and decode_standard counts it separately.
constexpr std::array<uint8_t, 256> reverse_table(const char* alphabet) {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
  return table;
}

constexpr auto kStandardValues = reverse_table(kStandardAlphabet);
constexpr auto kUrlValues = reverse_table(kUrlAlphabet);

std::string encode(std::span<const uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  // Reserves the padded length: 4 bytes give (4 + 2) / 3 * 4 = 8. The unpadded URL output is never
  // longer than this.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, high byte first, which the next four lines cut into four
    // 6-bit indices, top bits first.
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two characters, and the second one holds 4 zero bits. For "f" (0x66), v =
  // 0x660000, v >> 18 = 25 gives "Z" and (v >> 12) & 63 = 32 gives "g", so the result is "Zg" plus
  // "==" when padding.
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text whose length is not 1 modulo 4 (checked by callers).
Result<std::vector<uint8_t>, DecodeError> decode_unpadded(std::string_view text,
                                                          const std::array<uint8_t, 256>& values) {
  // Four bytes need 4 * 8 = 32 bits, and four characters supply 4 * 6 = 24 bits, so a length of 4k
  // + 1 leaves 6 bits, too few for a byte. Both callers reject that length first.
  assert(text.size() % 4 != 1);
  std::vector<uint8_t> out;
  // A length of 4k + r, with r being 2 or 3, yields 3k + r - 1 bytes, so 3k + 2 always suffices.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    uint8_t v = values[c];
    if (v == kInvalid) {
      OPENSSL_cleanse(out.data(), out.size());  // part of a key or token
      return Fail(DecodeError{DecodeError::Kind::kInvalidByte, i});
    }
    acc = (acc << 6) | v;
    bits += 6;
    // When a whole byte is available, emits its top 8 bits and masks them off, so acc never holds
    // more than 7 bits between characters.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // What is left is the unused low bits of the last character (2 or 4).
  if (acc != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    // Trace "Zh": Z = 25 and h = 33 give acc = 1633 and bits = 12. The code emits 1633 >> 4 = 102
    // and leaves 1633 & 15 = 1, which is non-zero. The error points at the last character, and the
    // wipe above clears the partial output for the same reason as on an invalid byte.
    return Fail(DecodeError{DecodeError::Kind::kInvalidLastSymbol, text.size() - 1});
  }
  return out;
}

}  // namespace

std::string to_string(const DecodeError& error) {
  // The longest text is 50 characters plus at most 20 digits for a 64-bit offset, which fits in 80
  // bytes with the terminator.
  char text[80];
  switch (error.kind) {
    case DecodeError::Kind::kInvalidByte:
      std::snprintf(text, sizeof text, "invalid character at offset %zu", error.offset);
      return text;
    case DecodeError::Kind::kInvalidLength:
      return "invalid length";
    case DecodeError::Kind::kInvalidLastSymbol:
      std::snprintf(text, sizeof text, "non-zero unused bits in last character at offset %zu",
                    error.offset);
      return text;
    case DecodeError::Kind::kInvalidPadding:
      return "invalid padding";
  }
  // Reached only if kind holds a value outside the four enumerators.
  return "invalid base64";
}

std::string encode_standard(std::span<const uint8_t> bytes) {
  return encode(bytes, kStandardAlphabet, true);
}

std::string encode_url(std::span<const uint8_t> bytes) {
  return encode(bytes, kUrlAlphabet, false);
}

Result<std::vector<uint8_t>, DecodeError> decode_standard(std::string_view text) {
  // Characters come first so that a stray "\n" is reported as such, wherever it is.
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '=') {
      ++padding;
      continue;
    }
    // Any non-"=" character after an "=" is reported as a bad byte at its own offset, so "=" can
    // only end the text.
    if (padding != 0 || kStandardValues[c] == kInvalid) {
      return Fail(DecodeError{DecodeError::Kind::kInvalidByte, i});
    }
  }
  // The length is checked before the padding count, so "Zm9v=" gives kInvalidLength, not
  // kInvalidPadding.
  if (text.size() % 4 != 0) return Fail(DecodeError{DecodeError::Kind::kInvalidLength});
  if (padding > 2) return Fail(DecodeError{DecodeError::Kind::kInvalidPadding});
  // With a length of 4k and at most two "=", what remains has a length of 0, 3 or 2 modulo 4, so
  // it meets the precondition of decode_unpadded.
  return decode_unpadded(text.substr(0, text.size() - padding), kStandardValues);
}

Result<std::vector<uint8_t>, DecodeError> decode_url(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    // Any "=" is reported with its offset, even inside the text, because this alphabet never pads.
    if (c == '=') return Fail(DecodeError{DecodeError::Kind::kInvalidPadding, i});
    if (kUrlValues[c] == kInvalid) return Fail(DecodeError{DecodeError::Kind::kInvalidByte, i});
  }
  if (text.size() % 4 == 1) return Fail(DecodeError{DecodeError::Kind::kInvalidLength});
  return decode_unpadded(text, kUrlValues);
}

}  // namespace varn::base64
