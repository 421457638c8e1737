/*
 * Encodes and decodes strings with the static canonical Huffman code of HPACK, which QPACK reuses.
 * kCodes gives each symbol's right-aligned code and bit length. A decode table built at compile
 * time groups the symbols by length, and a static_assert proves the code is canonical. The encoder
 * packs codes most significant bit first and pads with ones. The decoder reads one bit at a time
 * and accepts at most 7 trailing one-bits.
 */
#include "varn/common/src/h3/huffman.h"

#include <array>
#include <cassert>

namespace varn::h3 {
namespace {

// One symbol's code, read from the top bit down. Bits above `length` are zero.
struct Code {
  uint32_t bits;   // right-aligned code
  uint8_t length;  // 5..30
};

// RFC 7541, appendix B: the code of each symbol 0..255, then EOS (256).
constexpr std::array<Code, 257> kCodes{{
    {0x1ff8, 13},     {0x7fffd8, 23},   {0xfffffe2, 28},  {0xfffffe3, 28},  {0xfffffe4, 28},
    {0xfffffe5, 28},  {0xfffffe6, 28},  {0xfffffe7, 28},  {0xfffffe8, 28},  {0xffffea, 24},
    {0x3ffffffc, 30}, {0xfffffe9, 28},  {0xfffffea, 28},  {0x3ffffffd, 30}, {0xfffffeb, 28},
    {0xfffffec, 28},  {0xfffffed, 28},  {0xfffffee, 28},  {0xfffffef, 28},  {0xffffff0, 28},
    {0xffffff1, 28},  {0xffffff2, 28},  {0x3ffffffe, 30}, {0xffffff3, 28},  {0xffffff4, 28},
    {0xffffff5, 28},  {0xffffff6, 28},  {0xffffff7, 28},  {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28},  {0xffffffb, 28},  {0x14, 6},        {0x3f8, 10},      {0x3f9, 10},
    {0xffa, 12},      {0x1ff9, 13},     {0x15, 6},        {0xf8, 8},        {0x7fa, 11},
    {0x3fa, 10},      {0x3fb, 10},      {0xf9, 8},        {0x7fb, 11},      {0xfa, 8},
    {0x16, 6},        {0x17, 6},        {0x18, 6},        {0x0, 5},         {0x1, 5},
    {0x2, 5},         {0x19, 6},        {0x1a, 6},        {0x1b, 6},        {0x1c, 6},
    {0x1d, 6},        {0x1e, 6},        {0x1f, 6},        {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},     {0x20, 6},        {0xffb, 12},      {0x3fc, 10},      {0x1ffa, 13},
    {0x21, 6},        {0x5d, 7},        {0x5e, 7},        {0x5f, 7},        {0x60, 7},
    {0x61, 7},        {0x62, 7},        {0x63, 7},        {0x64, 7},        {0x65, 7},
    {0x66, 7},        {0x67, 7},        {0x68, 7},        {0x69, 7},        {0x6a, 7},
    {0x6b, 7},        {0x6c, 7},        {0x6d, 7},        {0x6e, 7},        {0x6f, 7},
    {0x70, 7},        {0x71, 7},        {0x72, 7},        {0xfc, 8},        {0x73, 7},
    {0xfd, 8},        {0x1ffb, 13},     {0x7fff0, 19},    {0x1ffc, 13},     {0x3ffc, 14},
    {0x22, 6},        {0x7ffd, 15},     {0x3, 5},         {0x23, 6},        {0x4, 5},
    {0x24, 6},        {0x5, 5},         {0x25, 6},        {0x26, 6},        {0x27, 6},
    {0x6, 5},         {0x74, 7},        {0x75, 7},        {0x28, 6},        {0x29, 6},
    {0x2a, 6},        {0x7, 5},         {0x2b, 6},        {0x76, 7},        {0x2c, 6},
    {0x8, 5},         {0x9, 5},         {0x2d, 6},        {0x77, 7},        {0x78, 7},
    {0x79, 7},        {0x7a, 7},        {0x7b, 7},        {0x7ffe, 15},     {0x7fc, 11},
    {0x3ffd, 14},     {0x1ffd, 13},     {0xffffffc, 28},  {0xfffe6, 20},    {0x3fffd2, 22},
    {0xfffe7, 20},    {0xfffe8, 20},    {0x3fffd3, 22},   {0x3fffd4, 22},   {0x3fffd5, 22},
    {0x7fffd9, 23},   {0x3fffd6, 22},   {0x7fffda, 23},   {0x7fffdb, 23},   {0x7fffdc, 23},
    {0x7fffdd, 23},   {0x7fffde, 23},   {0xffffeb, 24},   {0x7fffdf, 23},   {0xffffec, 24},
    {0xffffed, 24},   {0x3fffd7, 22},   {0x7fffe0, 23},   {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},   {0x7fffe3, 23},   {0x7fffe4, 23},   {0x1fffdc, 21},   {0x3fffd8, 22},
    {0x7fffe5, 23},   {0x3fffd9, 22},   {0x7fffe6, 23},   {0x7fffe7, 23},   {0xffffef, 24},
    {0x3fffda, 22},   {0x1fffdd, 21},   {0xfffe9, 20},    {0x3fffdb, 22},   {0x3fffdc, 22},
    {0x7fffe8, 23},   {0x7fffe9, 23},   {0x1fffde, 21},   {0x7fffea, 23},   {0x3fffdd, 22},
    {0x3fffde, 22},   {0xfffff0, 24},   {0x1fffdf, 21},   {0x3fffdf, 22},   {0x7fffeb, 23},
    {0x7fffec, 23},   {0x1fffe0, 21},   {0x1fffe1, 21},   {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},   {0x3fffe1, 22},   {0x7fffee, 23},   {0x7fffef, 23},   {0xfffea, 20},
    {0x3fffe2, 22},   {0x3fffe3, 22},   {0x3fffe4, 22},   {0x7ffff0, 23},   {0x3fffe5, 22},
    {0x3fffe6, 22},   {0x7ffff1, 23},   {0x3ffffe0, 26},  {0x3ffffe1, 26},  {0xfffeb, 20},
    {0x7fff1, 19},    {0x3fffe7, 22},   {0x7ffff2, 23},   {0x3fffe8, 22},   {0x1ffffec, 25},
    {0x3ffffe2, 26},  {0x3ffffe3, 26},  {0x3ffffe4, 26},  {0x7ffffde, 27},  {0x7ffffdf, 27},
    {0x3ffffe5, 26},  {0xfffff1, 24},   {0x1ffffed, 25},  {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26},  {0x7ffffe0, 27},  {0x7ffffe1, 27},  {0x3ffffe7, 26},  {0x7ffffe2, 27},
    {0xfffff2, 24},   {0x1fffe4, 21},   {0x1fffe5, 21},   {0x3ffffe8, 26},  {0x3ffffe9, 26},
    {0xffffffd, 28},  {0x7ffffe3, 27},  {0x7ffffe4, 27},  {0x7ffffe5, 27},  {0xfffec, 20},
    {0xfffff3, 24},   {0xfffed, 20},    {0x1fffe6, 21},   {0x3fffe9, 22},   {0x1fffe7, 21},
    {0x1fffe8, 21},   {0x7ffff3, 23},   {0x3fffea, 22},   {0x3fffeb, 22},   {0x1ffffee, 25},
    {0x1ffffef, 25},  {0xfffff4, 24},   {0xfffff5, 24},   {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26},  {0x7ffffe6, 27},  {0x3ffffec, 26},  {0x3ffffed, 26},  {0x7ffffe7, 27},
    {0x7ffffe8, 27},  {0x7ffffe9, 27},  {0x7ffffea, 27},  {0x7ffffeb, 27},  {0xffffffe, 28},
    {0x7ffffec, 27},  {0x7ffffed, 27},  {0x7ffffee, 27},  {0x7ffffef, 27},  {0x7fffff0, 27},
    {0x3ffffee, 26},  {0x3fffffff, 30},
}};
// EOS is the last table entry. The encoder never emits it, because it indexes kCodes only with
// byte values.
constexpr size_t kEos = 256;
// The longest code length, which sets the size of the per-length arrays (index 0 is unused).
constexpr uint8_t kMaxCodeLength = 30;

// The code is canonical: codes of one length are consecutive and ordered by
// symbol, so a decoder needs only, per length, the first code, how many codes
// have that length and where their symbols start in a list sorted by
// (length, symbol).
struct DecodeTable {
  // Code of the lowest-numbered symbol of each length. It stays 0 for lengths with no codes, which
  // is harmless because their count is 0.
  std::array<uint32_t, kMaxCodeLength + 1> first_code{};
  std::array<uint16_t, kMaxCodeLength + 1> count{};
  // Position in `symbols` where the symbols of each length begin.
  std::array<uint16_t, kMaxCodeLength + 1> first_index{};
  // All 257 symbols sorted by (length, symbol). Offset k within a length maps to
  // symbols[first_index + k].
  std::array<uint16_t, 257> symbols{};
};

// Scans every symbol once per length, so symbols come out sorted by length and then by symbol. The
// first symbol seen at a length supplies first_code.
constexpr DecodeTable make_decode_table() {
  DecodeTable table;
  uint16_t n = 0;
  for (uint8_t length = 1; length <= kMaxCodeLength; ++length) {
    table.first_index[length] = n;
    for (uint16_t symbol = 0; symbol < kCodes.size(); ++symbol) {
      if (kCodes[symbol].length != length) continue;
      if (table.count[length] == 0) table.first_code[length] = kCodes[symbol].bits;
      table.symbols[n++] = symbol;
      ++table.count[length];
    }
  }
  return table;
}
constexpr DecodeTable kDecode = make_decode_table();

// Proves the canonical property the decode table relies on.
constexpr bool codes_are_canonical() {
  // Regenerates the canonical code in sorted order and compares it with each stored code.
  uint32_t code = 0;
  uint8_t previous_length = 0;
  for (uint16_t i = 0; i < kDecode.symbols.size(); ++i) {
    const Code& c = kCodes[kDecode.symbols[i]];
    // The next code is the previous code plus one, shifted left by how much the length grew. For
    // example, the last 5-bit code 0x9 becomes (0x9 + 1) << 1 = 0x14, the first 6-bit code.
    if (i > 0) code = (code + 1) << (c.length - previous_length);
    previous_length = c.length;
    if (c.bits != code) return false;
  }
  // If the final code is all ones at 30 bits, the code space is complete, so any 30-bit string
  // ends in a symbol. huffman_decode relies on this to keep `length` within 30.
  return code == (uint32_t{1} << kMaxCodeLength) - 1;  // EOS closes the code space
}
static_assert(codes_are_canonical());

}  // namespace

// The total bit count rounded up to whole bytes. For example, three 5-bit symbols give 15 bits,
// which is 2 bytes. A uint64_t sum cannot overflow for any input size.
size_t huffman_encoded_size(std::span<const uint8_t> in) {
  uint64_t bits = 0;
  for (uint8_t byte : in) bits += kCodes[byte].length;
  return static_cast<size_t>((bits + 7) / 8);
}

// The output size is checked before any writes, so on kNoBuf `out` is left unchanged.
Result<size_t, EncodeError> huffman_encode(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t size = huffman_encoded_size(in);
  if (out.size() < size) return Fail(EncodeError::kNoBuf);
  // Holds at most 7 + 30 = 37 live bits after a shift. Older bits above them were already written;
  // they are cut off by the uint8_t cast and later shifted out of the 64 bits.
  uint64_t pending = 0;  // right-aligned bits not yet written
  unsigned pending_bits = 0;
  size_t at = 0;
  for (uint8_t byte : in) {
    pending = (pending << kCodes[byte].length) | kCodes[byte].bits;
    pending_bits += kCodes[byte].length;
    while (pending_bits >= 8) {
      pending_bits -= 8;
      // Writes the eight bits just above the ones still pending, so codes come out most
      // significant bit first.
      out[at++] = static_cast<uint8_t>(pending >> pending_bits);
    }
  }
  if (pending_bits > 0) {
    // Pad with the most significant bits of EOS, all ones.
    unsigned pad = 8 - pending_bits;
    // For example, with 3 bits left the pad is 5: the bits move to the top of the byte and the low
    // 5 bits are set to 1.
    out[at++] = static_cast<uint8_t>((pending << pad) | ((1u << pad) - 1));
  }
  // Checks that the packing loop agrees with huffman_encoded_size.
  assert(at == size);
  return at;
}

// Matches one bit at a time against the canonical ranges. Empty input decodes to an empty string,
// because zero leftover bits pass the padding check.
Result<std::string, HuffmanError> huffman_decode(std::span<const uint8_t> in) {
  std::string out;
  // The shortest code is 5 bits, so in.size() * 8 / 5 is an upper bound on the symbol count.
  out.reserve(in.size() * 8 / 5);
  uint32_t code = 0;  // bits of the symbol being read
  uint8_t length = 0;
  for (uint8_t byte : in) {
    for (int bit = 7; bit >= 0; --bit) {
      code = (code << 1) | ((byte >> bit) & 1u);
      ++length;
      // If code is below first_code, the unsigned subtraction wraps to a large value and fails the
      // test on the next line, as a length with count 0 always does.
      uint32_t offset = code - kDecode.first_code[length];
      // Under a canonical code, a prefix that falls outside the range of its own length is only
      // the start of a longer code, so reading continues.
      if (offset >= kDecode.count[length]) continue;
      uint16_t symbol = kDecode.symbols[kDecode.first_index[length] + offset];
      // EOS inside the data is an error even though its bits are all ones. Four 0xff bytes reach
      // EOS before the padding check.
      if (symbol == kEos) return Fail(HuffmanError::kEos);
      out.push_back(static_cast<char>(symbol));
      code = 0;
      length = 0;
    }
  }
  // What is left must be padding: fewer than 8 bits, all ones (a prefix of
  // EOS).
  if (length > 7) return Fail(HuffmanError::kPaddingTooLong);
  // For example, the byte 0x02 decodes '0' from 00000 and leaves 010, which is not 0b111.
  if (code != (uint32_t{1} << length) - 1) return Fail(HuffmanError::kPaddingNotOnes);
  return out;
}

std::string_view to_string(HuffmanError error) {
  switch (error) {
    case HuffmanError::kEos:
      return "huffman string contains EOS";
    case HuffmanError::kPaddingTooLong:
      return "huffman padding longer than 7 bits";
    case HuffmanError::kPaddingNotOnes:
      return "huffman padding is not all ones";
  }
  // Reached only by a value outside the enum, because every listed case returns.
  return "invalid huffman string";
}

}  // namespace varn::h3
