// Feeds arbitrary stream bytes to the socket frame decoder in chunks whose
// sizes come from the input, checking that it never consumes more than is
// buffered and never hands on more data than a message declared.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "varn/common/src/socket/socket_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 16;
  const uint8_t* stream = data + 1;
  const size_t stream_size = size - 1;

  varn::SocketFrameReader reader;
  std::vector<uint8_t> buffer;
  size_t fed = 0;
  uint64_t declared = 0;
  uint64_t delivered = 0;
  for (;;) {
    const uint64_t due_before = reader.due_bytes;
    auto frame = varn::decode_socket_frame(reader, buffer);
    if (!frame) return 0;
    if (frame->consumed > buffer.size()) std::abort();
    switch (frame->kind) {
      case varn::SocketFrameDecode::Kind::kNeedMore:
        if (frame->consumed != 0) std::abort();
        if (fed == stream_size) return 0;
        for (size_t i = 0; i < chunk && fed < stream_size; ++i) buffer.push_back(stream[fed++]);
        continue;
      case varn::SocketFrameDecode::Kind::kLength:
        if (due_before != 0 || reader.due_bytes != frame->length) std::abort();
        if (frame->consumed == 0 || frame->consumed > 9) std::abort();
        // Saturate: lengths are peer-chosen and may sum past 2^64.
        declared = frame->length > UINT64_MAX - declared ? UINT64_MAX : declared + frame->length;
        break;
      case varn::SocketFrameDecode::Kind::kData:
        if (frame->consumed == 0 || due_before - reader.due_bytes != frame->consumed) std::abort();
        delivered += frame->consumed;
        if (delivered > declared) std::abort();
        break;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(frame->consumed));
  }
}
