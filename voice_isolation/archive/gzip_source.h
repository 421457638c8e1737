// Inflates a gzip stream held in memory, handing the compressed bytes to
// zlib in windows of at most 32 KiB straight from the caller's range (no
// copy of the compressed data).
#pragma once

#include <zlib.h>

#include <memory>
#include <span>

#include "voice_isolation/archive/byte_source.h"

namespace kavo::archive {

class GzipSource final : public ByteSource {
 public:
  static constexpr size_t kInputWindow = 32 * 1024;

  explicit GzipSource(std::span<const uint8_t> compressed);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Errors: "gzip: " + zlib's message for corrupt data or a bad header,
  // "gzip: unexpected end of data" for a stream cut short, "gzip: trailing
  // data" for bytes after the end of the (single) member.
  varn::Result<size_t, std::string> read(std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> input_;
  z_stream stream_{};
  bool ready_ = false;
  bool finished_ = false;
};

}  // namespace kavo::archive
