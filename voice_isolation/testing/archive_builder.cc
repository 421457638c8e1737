/*
 * Builds byte images for tests: ustar archives of regular files, gzip streams made in one deflate
 * call, and tensor files with a 128-byte header and little-endian floats.
 */
#include "voice_isolation/testing/archive_builder.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kavo::test_archives {

Bytes to_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes tar_of(const std::vector<std::pair<std::string, Bytes>>& members) {
  Bytes out;
  for (const auto& [name, data] : members) {
    uint8_t header[512] = {};
    // Names over 100 bytes are cut; shorter ones stay NUL-ended in the zeroed header.
    std::memcpy(header, name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(header + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(header + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(header + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(header + 124), 12, "%011zo", data.size());
    std::snprintf(reinterpret_cast<char*>(header + 136), 12, "%011o", 0);
    header[156] = '0';
    std::memcpy(header + 257,
                "ustar\0"
                "00",
                8);
    // Checksum is summed with its field as spaces; six octal digits then leave a NUL and a space.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : header) sum += b;
    std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum);
    out.insert(out.end(), header, header + 512);
    out.insert(out.end(), data.begin(), data.end());
    // Pads to a 512-byte boundary: 700 data bytes fill two blocks.
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  out.resize(out.size() + 1024, 0);
  return out;
}

Bytes gzip_of(const Bytes& data) {
  z_stream s{};
  // 16 + MAX_WBITS selects a gzip wrapper rather than a zlib one.
  if (deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound plus slack lets one Z_FINISH call end the stream.
  Bytes out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Bytes dat_of(const std::vector<uint32_t>& shape, const std::vector<float>& values) {
  Bytes out(128, 0);
  // Little-endian: 0x01020304 at offset 4 becomes bytes 04 03 02 01.
  auto put = [&](size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  out[0] = 0x4E;
  out[1] = 0xEF;
  out[2] = 1;
  // Data size in bytes: three floats store 12.
  put(4, static_cast<uint32_t>(values.size() * 4));
  put(8, static_cast<uint32_t>(shape.size()));
  for (size_t i = 0; i < shape.size(); ++i) put(12 + 4 * i, shape[i]);
  put(44, 32);
  for (float v : values) {
    uint32_t word;
    std::memcpy(&word, &v, 4);
    out.resize(out.size() + 4);
    // Each float's bit pattern goes after the header.
    put(out.size() - 4, word);
  }
  return out;
}

}  // namespace kavo::test_archives
