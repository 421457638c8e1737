// Unpacks arbitrary bytes as a model archive (gzip, tar, INI). Inputs whose
// first byte is odd are first compressed, so the fuzzer also reaches the tar
// and INI readers behind a valid gzip stream.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "voice_isolation/model_archive.h"

namespace {

std::vector<uint8_t> gzip(std::span<const uint8_t> data) {
  z_stream s{};
  if (deflateInit2(&s, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (size > 0 && (data[0] & 1) != 0) {
    std::vector<uint8_t> packed = gzip(bytes.subspan(1));
    (void)kavo::vi::unpack_model_archive(packed);
  } else {
    (void)kavo::vi::unpack_model_archive(bytes);
  }
  return 0;
}
