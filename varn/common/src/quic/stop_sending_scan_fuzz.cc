// Feeds arbitrary bytes as a decrypted packet payload: the scan must never
// read past the payload, and each stop it finds carries a stream id below
// 2^62 (a QUIC varint).
#include <cstdint>
#include <cstdlib>

#include "varn/common/src/quic/stop_sending_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<varn::quic::StopSendingFrame> found;
  varn::quic::scan_stop_sending({data, size}, found);
  // Each STOP_SENDING takes at least three bytes.
  if (found.size() > size / 3) std::abort();
  for (const auto& stop : found) {
    if (stop.stream_id < 0 || stop.stream_id >= (int64_t{1} << 62)) std::abort();
  }
  return 0;
}
