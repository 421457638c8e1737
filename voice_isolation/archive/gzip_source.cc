/*
 * Feeds a gzip buffer to zlib in windows and returns the inflated bytes in pieces of the caller's
 * size. The constructor sets ready_, and read() refuses to work without it. finished_ marks the
 * end of the member, after which read() returns 0.
 */
#include "voice_isolation/archive/gzip_source.h"

#include <algorithm>

namespace kavo::archive {

GzipSource::GzipSource(std::span<const uint8_t> compressed) : input_(compressed) {
  // 16 + MAX_WBITS: gzip wrapper only, not zlib or raw deflate.
  ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
}

GzipSource::~GzipSource() {
  if (ready_) inflateEnd(&stream_);
}

varn::Result<size_t, std::string> GzipSource::read(std::span<uint8_t> out) {
  if (!ready_) return varn::Fail(std::string("gzip: cannot initialise zlib"));
  size_t produced = 0;
  // Reads stop early only at the end of the member, so a count below out.size() means the end of
  // the stream.
  while (produced < out.size() && !finished_) {
    if (stream_.avail_in == 0) {
      if (input_.empty()) return varn::Fail(std::string("gzip: unexpected end of data"));
      size_t window = std::min(input_.size(), kInputWindow);
      stream_.next_in = const_cast<Bytef*>(input_.data());
      stream_.avail_in = static_cast<uInt>(window);
      input_ = input_.subspan(window);
    }
    // avail_out is a zlib uInt, so each inflate call gets at most 1 GiB of output. With 100 bytes
    // wanted and 40 left in avail_out afterwards, produced grows by 60.
    size_t want = std::min<size_t>(out.size() - produced, 1u << 30);
    stream_.next_out = out.data() + produced;
    stream_.avail_out = static_cast<uInt>(want);
    int rc = inflate(&stream_, Z_NO_FLUSH);
    produced += want - stream_.avail_out;
    if (rc == Z_STREAM_END) {
      finished_ = true;
      if (stream_.avail_in != 0 || !input_.empty()) {
        return varn::Fail(std::string("gzip: trailing data"));
      }
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return varn::Fail("gzip: " + std::string(stream_.msg ? stream_.msg : "corrupt data"));
    }
  }
  return produced;
}

}  // namespace kavo::archive
