// Runs arbitrary float bit patterns (NaN, infinities, denormals, huge values)
// through a network, frame by frame: the output must stay within [0, 1] and
// the pitch period within its range.
#include <array>
#include <cstdlib>
#include <cstring>

#include "vad_network/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vad_network;
  VoiceActivityNetwork network;
  constexpr size_t kFrameBytes = kFrameSize * sizeof(float);
  for (size_t at = 0; at < size; at += kFrameBytes) {
    std::array<float, kFrameSize> frame{};
    std::memcpy(frame.data(), data + at, std::min(kFrameBytes, size - at));
    const float p = network.process_frame(frame);
    if (!(p >= 0 && p <= 1)) std::abort();
    const int period = network.state().pitch.last_period;
    if (period < kMinPeriod || period >= kMaxPeriod) std::abort();
  }
  return 0;
}
