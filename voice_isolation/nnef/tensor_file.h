// The NNEF binary tensor file (.dat): a 128-byte little-endian header
//
//   offset  0  magic 0x4E 0xEF, version major 1, minor 0
//           4  u32 data length in bytes
//           8  u32 rank (at most 8)
//          12  u32 extents[8] (unused ones 0)
//          44  u32 bits per item
//          48  u32 item type code (0: IEEE float)
//          52  quantisation parameters and reserved bytes
//
// followed by the items. The runtime reads 32-bit floats only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "voice_isolation/nnef/nnef_error.h"

namespace kavo::nnef {

inline constexpr size_t kTensorHeaderSize = 128;

struct TensorData {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// Errors: a short file, a wrong magic or version, a rank above 8, an item
// type other than 32-bit float, or a data length that does not match the
// extents or the bytes present.
Result<TensorData> read_tensor_file(std::span<const uint8_t> bytes);

}  // namespace kavo::nnef
