/*
 * Decodes an NNEF .dat file into its shape and float values. The header is checked in order: size,
 * magic, version, rank, item type. The extents are read next, the data length is matched against
 * both the element count and the bytes actually present, and then each item is decoded. All reads
 * go byte by byte through u32_at, so the result does not depend on the host's byte order or
 * alignment.
 */
#include "voice_isolation/nnef/tensor_file.h"

#include <cstring>
#include <string>

namespace kavo::nnef {
namespace {

// The caller must keep offset + 4 within the span; the header-size check covers every fixed header
// offset.
uint32_t u32_at(std::span<const uint8_t> bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

}  // namespace

Result<TensorData> read_tensor_file(std::span<const uint8_t> bytes) {
  // Must come first: every u32_at on the header reads below byte 128.
  if (bytes.size() < kTensorHeaderSize) return nnef_fail("tensor file shorter than its header");
  if (bytes[0] != 0x4E || bytes[1] != 0xEF) return nnef_fail("tensor file has a wrong magic");
  if (bytes[2] != 1 || bytes[3] != 0) {
    return nnef_fail("tensor file version " + std::to_string(bytes[2]) + "." +
                     std::to_string(bytes[3]) + " is not 1.0");
  }
  uint32_t length = u32_at(bytes, 4);
  uint32_t rank = u32_at(bytes, 8);
  uint32_t bits = u32_at(bytes, 44);
  uint32_t code = u32_at(bytes, 48);
  // A rank above 8 would read extents past the eight slots at 12..44 into the bits field.
  if (rank > 8) return nnef_fail("tensor file rank " + std::to_string(rank) + " above 8");
  if (bits != 32 || code != 0) {
    return nnef_fail("tensor file items are not 32-bit floats (code " + std::to_string(code) +
                     ", " + std::to_string(bits) + " bits)");
  }
  TensorData tensor;
  uint64_t count = 1;
  // Rank 0 leaves count at 1, a scalar with one value; a zero extent gives count 0, and then the
  // data length must be 0.
  for (uint32_t i = 0; i < rank; ++i) {
    uint32_t extent = u32_at(bytes, 12 + 4 * i);
    tensor.shape.push_back(extent);
    count *= extent;
    // Checked after every multiply: count is at most 2^32 before a multiply by an extent below
    // 2^32, so it cannot overflow 64 bits, and count * 4 below cannot either.
    if (count > (uint64_t{1} << 32)) return nnef_fail("tensor file extents too large");
  }
  // Both must hold. Shape [2, 2] needs a length of 16 and exactly 144 bytes in all, so trailing
  // bytes are refused. The subtraction cannot wrap because size is at least 128 here.
  if (uint64_t{length} != count * 4 || bytes.size() - kTensorHeaderSize != length) {
    return nnef_fail("tensor file data length " + std::to_string(length) + " does not match " +
                     std::to_string(count) + " items and " +
                     std::to_string(bytes.size() - kTensorHeaderSize) + " bytes present");
  }
  tensor.values.resize(static_cast<size_t>(count));
  const uint8_t* data = bytes.data() + kTensorHeaderSize;
  for (size_t i = 0; i < tensor.values.size(); ++i) {
    uint32_t word = u32_at(std::span(data + 4 * i, 4), 0);
    // memcpy carries the bit pattern into the float without breaking aliasing rules.
    std::memcpy(&tensor.values[i], &word, 4);
  }
  return tensor;
}

}  // namespace kavo::nnef
