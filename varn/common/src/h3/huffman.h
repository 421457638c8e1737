// The static Huffman code of HPACK (RFC 7541, appendix B), which QPACK string
// literals use (RFC 9204, section 4.1.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "varn/base/src/result.h"
#include "varn/common/src/h3/varint.h"

namespace varn::h3 {

// Why a Huffman string is malformed (RFC 7541, section 5.2).
enum class HuffmanError : uint8_t {
  kEos,             // the EOS symbol was decoded
  kPaddingTooLong,  // 8 or more bits left over after the last symbol
  kPaddingNotOnes,  // leftover bits are not the most significant bits of EOS
};
std::string_view to_string(HuffmanError error);

// Bytes huffman_encode writes for `in`.
size_t huffman_encoded_size(std::span<const uint8_t> in);

// Encodes `in` into the front of `out`, padding the last byte with ones.
// Returns the bytes written. Errors: kNoBuf when out is smaller than
// huffman_encoded_size(in).
Result<size_t, EncodeError> huffman_encode(std::span<const uint8_t> in, std::span<uint8_t> out);

// Decodes a complete Huffman string. Errors: HuffmanError.
Result<std::string, HuffmanError> huffman_decode(std::span<const uint8_t> in);

}  // namespace varn::h3
