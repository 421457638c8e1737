// Test helpers: building byte strings and splitting them into chunks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "varn/common/src/buffer_chain.h"

namespace varn::h3::testing {

using Bytes = std::vector<uint8_t>;

// Concatenates raw bytes and text: Wire() << {0x01, 0x02} << "text".
struct Wire {
  Bytes bytes;
  Wire& operator<<(std::initializer_list<uint8_t> raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }
  Wire& operator<<(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  Wire& operator<<(const Bytes& raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }
  operator Bytes() const { return bytes; }  // NOLINT: implicit by design
};

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A chain holding `bytes` cut into chunks of at most `chunk_size` bytes.
inline BufferChain chain_of(const Bytes& bytes, size_t chunk_size) {
  BufferChain chain;
  for (size_t at = 0; at < bytes.size(); at += chunk_size) {
    size_t n = std::min(chunk_size, bytes.size() - at);
    chain.push(Chunk::copy_of(std::span(bytes).subspan(at, n)));
  }
  return chain;
}

}  // namespace varn::h3::testing
