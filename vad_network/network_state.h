// All the memory of one voice activity network, in one record.
#pragma once

#include <array>
#include <cstdint>

#include "vad_network/constants.h"
#include "vad_network/pitch.h"

namespace vad_network {

using BandValues = std::array<float, kNumBands>;

struct NetworkState {
  // High-passed input, oldest first; the newest kFrameSize samples are the
  // current frame.
  std::array<float, kHistorySize> history{};
  // Two memory values of the high-pass biquad.
  std::array<float, 2> filter_memory{};
  PitchState pitch;
  // Band cepstra of the last non-silent frames, used as a ring.
  std::array<BandValues, kCepstralMemory> cepstral_memory{};
  uint32_t memory_index = 0;  // row the next cepstrum goes to
  std::array<float, kHiddenSize> recurrent{};

  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

}  // namespace vad_network
