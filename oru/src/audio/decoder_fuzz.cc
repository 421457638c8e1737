// Feeds a decoder whole datagrams as a peer could send them, interleaved
// with pops of odd and even sizes at an output rate with a converter.
// Nothing may crash or leak.
//
// Input: a list of records. A length byte n then n bytes pushed as one
// datagram (the leading varint included), then a byte whose low bits choose
// how many samples to pop (0 pops nothing).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "oru/src/audio/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oru::audio;
  auto decoder = Decoder::create({.sample_rate_hz = 44100, .stereo = true}, std::nullopt);
  if (!decoder) std::abort();
  std::span<const uint8_t> input(data, size);
  std::vector<float> out;
  while (!input.empty()) {
    const size_t length = std::min<size_t>(input[0], input.size() - 1);
    (void)decoder->push(input.subspan(1, length));
    input = input.subspan(1 + length);
    if (input.empty()) break;
    out.assign(input[0] & 0x7f, 1.0f);
    input = input.subspan(1);
    if (out.empty()) continue;
    (void)decoder->pop(out);
  }
  (void)decoder->stats();
  return 0;
}
