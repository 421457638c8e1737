// A sequential source of bytes: a plain memory range or a decompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "varn/base/src/result.h"

namespace kavo::archive {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` as far as the source reaches and returns the count; less
  // than out.size() only at the end. Errors: the source's own text.
  virtual varn::Result<size_t, std::string> read(std::span<uint8_t> out) = 0;
};

class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  varn::Result<size_t, std::string> read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), bytes_.size());
    if (n != 0) std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace kavo::archive
