// Room datagram prefixes of every varint length, for the tables of each
// reader and writer of room datagrams: each comes whole (followed by the
// media datagram under test) and cut one byte short of its own end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace varn::testing {

struct PrefixCase {
  const char* name;
  uint64_t session_id;          // the CONNECT stream id; the prefix holds it divided by 4
  std::vector<uint8_t> prefix;  // its shortest varint
};

inline const PrefixCase kPrefixCases[] = {
    {"1-byte prefix", 0, {0x00}},
    {"2-byte prefix", 0x1234 * 4, {0x52, 0x34}},
    {"4-byte prefix", 0x12345 * 4, {0x80, 0x01, 0x23, 0x45}},
    {"8-byte prefix", 0x123456789 * 4, {0xc0, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89}},
};

// The prefix followed by `media`.
inline std::vector<uint8_t> with_prefix(const PrefixCase& c, std::span<const uint8_t> media) {
  std::vector<uint8_t> out = c.prefix;
  out.insert(out.end(), media.begin(), media.end());
  return out;
}

// A datagram that ends one byte before its prefix does (empty for the
// 1-byte prefix).
inline std::vector<uint8_t> cut_prefix(const PrefixCase& c) {
  return std::vector<uint8_t>(c.prefix.begin(), c.prefix.end() - 1);
}

}  // namespace varn::testing
