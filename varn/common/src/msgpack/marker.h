// MessagePack marker bytes: their names from the MessagePack format description
// (msgpack.org, its "Formats" table) and one table
// that says, for each of the 256 bytes, what the value is and where its
// value or length sits. Every reader of MessagePack bytes decodes markers
// through this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace varn::msgpack {

namespace marker {
inline constexpr uint8_t kPositiveFixintLast = 0x7f;
inline constexpr uint8_t kFixmapFirst = 0x80;
inline constexpr uint8_t kFixarrayFirst = 0x90;
inline constexpr uint8_t kFixstrFirst = 0xa0;
inline constexpr uint8_t kNil = 0xc0;
inline constexpr uint8_t kNeverUsed = 0xc1;
inline constexpr uint8_t kFalse = 0xc2;
inline constexpr uint8_t kTrue = 0xc3;
inline constexpr uint8_t kBin8 = 0xc4;
inline constexpr uint8_t kBin16 = 0xc5;
inline constexpr uint8_t kBin32 = 0xc6;
inline constexpr uint8_t kExt8 = 0xc7;
inline constexpr uint8_t kExt16 = 0xc8;
inline constexpr uint8_t kExt32 = 0xc9;
inline constexpr uint8_t kFloat32 = 0xca;
inline constexpr uint8_t kFloat64 = 0xcb;
inline constexpr uint8_t kUint8 = 0xcc;
inline constexpr uint8_t kUint16 = 0xcd;
inline constexpr uint8_t kUint32 = 0xce;
inline constexpr uint8_t kUint64 = 0xcf;
inline constexpr uint8_t kInt8 = 0xd0;
inline constexpr uint8_t kInt16 = 0xd1;
inline constexpr uint8_t kInt32 = 0xd2;
inline constexpr uint8_t kInt64 = 0xd3;
inline constexpr uint8_t kFixext1 = 0xd4;
inline constexpr uint8_t kFixext2 = 0xd5;
inline constexpr uint8_t kFixext4 = 0xd6;
inline constexpr uint8_t kFixext8 = 0xd7;
inline constexpr uint8_t kFixext16 = 0xd8;
inline constexpr uint8_t kStr8 = 0xd9;
inline constexpr uint8_t kStr16 = 0xda;
inline constexpr uint8_t kStr32 = 0xdb;
inline constexpr uint8_t kArray16 = 0xdc;
inline constexpr uint8_t kArray32 = 0xdd;
inline constexpr uint8_t kMap16 = 0xde;
inline constexpr uint8_t kMap32 = 0xdf;
inline constexpr uint8_t kNegativeFixintFirst = 0xe0;
}  // namespace marker

enum class MarkerKind : uint8_t {
  kNil,
  kNeverUsed,  // 0xc1: no value has it
  kBool,
  kUint,
  kInt,
  kFloat32,
  kFloat64,
  kStr,
  kBin,
  kExt,
  kArray,
  kMap,
};

struct MarkerInfo {
  MarkerKind kind = MarkerKind::kNeverUsed;
  // Big-endian bytes after the marker holding the value (integers, floats)
  // or the length (str, bin, ext with a length, array, map); 0 when the
  // marker itself holds it (fix forms, nil, booleans).
  uint8_t width = 0;
  // When width is 0: the value (fixints as their low byte, booleans) or the
  // length (fixstr, fixarray, fixmap, fixext payload bytes).
  uint8_t inline_value = 0;
};

namespace marker_detail {

constexpr std::array<MarkerInfo, 256> build_marker_table() {
  std::array<MarkerInfo, 256> table{};
  for (unsigned b = 0; b <= marker::kPositiveFixintLast; ++b) {
    table[b] = {MarkerKind::kUint, 0, static_cast<uint8_t>(b)};
  }
  for (unsigned n = 0; n < 16; ++n) {
    table[marker::kFixmapFirst + n] = {MarkerKind::kMap, 0, static_cast<uint8_t>(n)};
    table[marker::kFixarrayFirst + n] = {MarkerKind::kArray, 0, static_cast<uint8_t>(n)};
  }
  for (unsigned n = 0; n < 32; ++n) {
    table[marker::kFixstrFirst + n] = {MarkerKind::kStr, 0, static_cast<uint8_t>(n)};
  }
  for (unsigned b = marker::kNegativeFixintFirst; b <= 0xff; ++b) {
    table[b] = {MarkerKind::kInt, 0, static_cast<uint8_t>(b)};
  }
  table[marker::kNil] = {MarkerKind::kNil, 0, 0};
  table[marker::kNeverUsed] = {MarkerKind::kNeverUsed, 0, 0};
  table[marker::kFalse] = {MarkerKind::kBool, 0, 0};
  table[marker::kTrue] = {MarkerKind::kBool, 0, 1};
  table[marker::kBin8] = {MarkerKind::kBin, 1, 0};
  table[marker::kBin16] = {MarkerKind::kBin, 2, 0};
  table[marker::kBin32] = {MarkerKind::kBin, 4, 0};
  table[marker::kExt8] = {MarkerKind::kExt, 1, 0};
  table[marker::kExt16] = {MarkerKind::kExt, 2, 0};
  table[marker::kExt32] = {MarkerKind::kExt, 4, 0};
  table[marker::kFloat32] = {MarkerKind::kFloat32, 4, 0};
  table[marker::kFloat64] = {MarkerKind::kFloat64, 8, 0};
  table[marker::kUint8] = {MarkerKind::kUint, 1, 0};
  table[marker::kUint16] = {MarkerKind::kUint, 2, 0};
  table[marker::kUint32] = {MarkerKind::kUint, 4, 0};
  table[marker::kUint64] = {MarkerKind::kUint, 8, 0};
  table[marker::kInt8] = {MarkerKind::kInt, 1, 0};
  table[marker::kInt16] = {MarkerKind::kInt, 2, 0};
  table[marker::kInt32] = {MarkerKind::kInt, 4, 0};
  table[marker::kInt64] = {MarkerKind::kInt, 8, 0};
  table[marker::kFixext1] = {MarkerKind::kExt, 0, 1};
  table[marker::kFixext2] = {MarkerKind::kExt, 0, 2};
  table[marker::kFixext4] = {MarkerKind::kExt, 0, 4};
  table[marker::kFixext8] = {MarkerKind::kExt, 0, 8};
  table[marker::kFixext16] = {MarkerKind::kExt, 0, 16};
  table[marker::kStr8] = {MarkerKind::kStr, 1, 0};
  table[marker::kStr16] = {MarkerKind::kStr, 2, 0};
  table[marker::kStr32] = {MarkerKind::kStr, 4, 0};
  table[marker::kArray16] = {MarkerKind::kArray, 2, 0};
  table[marker::kArray32] = {MarkerKind::kArray, 4, 0};
  table[marker::kMap16] = {MarkerKind::kMap, 2, 0};
  table[marker::kMap32] = {MarkerKind::kMap, 4, 0};
  return table;
}

}  // namespace marker_detail

inline constexpr std::array<MarkerInfo, 256> kMarkerTable = marker_detail::build_marker_table();

inline constexpr const MarkerInfo& marker_info(uint8_t marker) {
  return kMarkerTable[marker];
}

// What follows a value's marker and width bytes, given the value or length
// `n` they carry: payload bytes (a str's or bin's data, an ext's type byte
// and data) and nested items (an array's elements, a map's keys and values).
struct ValueExtent {
  uint64_t payload_bytes = 0;
  uint64_t items = 0;
};

inline constexpr ValueExtent value_extent(MarkerKind kind, uint64_t n) {
  switch (kind) {
    case MarkerKind::kStr:
    case MarkerKind::kBin:
      return {n, 0};
    case MarkerKind::kExt:
      return {1 + n, 0};
    case MarkerKind::kArray:
      return {0, n};
    case MarkerKind::kMap:
      return {0, 2 * n};
    default:
      return {};  // the marker and its width hold the whole value
  }
}

// The big-endian field of `width` bytes at `p` (width <= 8).
inline uint64_t read_big_endian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// A kInt marker's value: `field` sign-extended from its width (a negative
// fixint, width 0, from its one byte).
inline int64_t signed_value(uint64_t field, uint8_t width) {
  const unsigned shift = 64 - 8 * (width == 0 ? 1u : width);
  return static_cast<int64_t>(field << shift) >> shift;
}

}  // namespace varn::msgpack
