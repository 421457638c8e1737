// Cuts arbitrary bytes into frames two ways, all at once and fed in small
// reads, and checks both give the same frames, that every frame is one value
// the tree reader reads to the same length, and that the typed toolkit's
// skip and the cursor's agree where they have no nesting limit to hit (the
// cursor's also that the bytes after the last frame hold no value). A
// decoder with a small
// frame limit must give the same frames up to the first longer one and fail
// there, and never fail on a frame that would have fitted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "varn/common/src/msgpack/cursor.h"
#include "varn/common/src/msgpack/reader.h"
#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/msgpack/value_reader.h"

namespace {

// Frames of `stream` when its bytes arrive `chunk` at a time, then the
// end-of-stream result (0 clean, 1 error).
std::vector<size_t> frames_of(const uint8_t* stream, size_t size, size_t chunk, int& end,
                              size_t limit = SIZE_MAX) {
  varn::msgpack::MsgpackFrameDecoder decoder(limit);
  std::vector<uint8_t> buffer;
  std::vector<size_t> frames;
  size_t fed = 0;
  while (true) {
    auto frame = decoder.decode(buffer);
    if (!frame) {
      end = 1;
      return frames;
    }
    if (*frame) {
      if (**frame == 0 || **frame > buffer.size()) std::abort();
      frames.push_back(**frame);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**frame));
      continue;
    }
    if (fed == size) break;
    for (size_t k = 0; k < chunk && fed < size; ++k) buffer.push_back(stream[fed++]);
  }
  auto last = decoder.decode_eof(buffer);
  end = last ? 0 : 1;
  if (last && *last) std::abort();  // decode() would have returned it
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varn::msgpack;
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 7;
  const uint8_t* stream = data + 1;
  const size_t stream_size = size - 1;

  int end_whole = 0;
  int end_chunked = 0;
  const auto whole = frames_of(stream, stream_size, stream_size == 0 ? 1 : stream_size, end_whole);
  const auto chunked = frames_of(stream, stream_size, chunk, end_chunked);
  if (whole != chunked || end_whole != end_chunked) std::abort();

  const size_t limit = 1 + data[0] / 7 % 32;
  int end_limited = 0;
  const auto limited = frames_of(stream, stream_size, chunk, end_limited, limit);
  size_t fitting = 0;  // frames before the first one over the limit
  while (fitting < whole.size() && whole[fitting] <= limit) ++fitting;
  const bool stops_early = fitting < whole.size();
  if (limited.size() != fitting || !std::equal(limited.begin(), limited.end(), whole.begin()) ||
      end_limited != (stops_early ? 1 : end_whole)) {
    std::abort();
  }

  size_t offset = 0;
  for (size_t length : whole) {
    const std::span<const uint8_t> frame(stream + offset, length);
    size_t consumed = 0;
    auto value = read_msgpack_value(frame, &consumed, UINT32_MAX);
    if (!value || consumed != length) std::abort();
    MsgpackReader typed(frame, UINT32_MAX);
    if (!typed.skip_value() || typed.position() != length) std::abort();
    MsgpackCursor cursor(frame);
    if (!cursor.skip_value() || cursor.position() != length) std::abort();
    offset += length;
  }
  MsgpackCursor rest(std::span<const uint8_t>(stream + offset, stream_size - offset));
  if (!rest.at_end() && rest.skip_value()) std::abort();
  return 0;
}
