// The voice activity network: 10 ms of mono audio at 48 kHz in, the
// probability that it holds speech out.
#pragma once

#include <span>

#include "vad_network/common_tables.h"
#include "vad_network/features.h"
#include "vad_network/network_state.h"
#include "vad_network/real_fft.h"

namespace vad_network {

class VoiceActivityNetwork {
 public:
  // A network with all its memory zero. Allocation failure is fatal.
  VoiceActivityNetwork();
  VoiceActivityNetwork(const VoiceActivityNetwork&) = delete;
  VoiceActivityNetwork& operator=(const VoiceActivityNetwork&) = delete;

  // Advances the network by one frame of 480 samples in 16-bit scale (a
  // full-scale sine has amplitude 32768) and returns the speech probability,
  // within [0, 1]. A frame below the silence floor gives exactly 0 and leaves
  // the cepstral memory and the recurrent state as they were. Any input is
  // accepted, NaN included. Allocates nothing.
  float process_frame(std::span<const float, kFrameSize> frame) noexcept;

  const NetworkState& state() const { return state_; }

 private:
  const CommonTables& tables_;
  RealFft fft_;
  NetworkState state_;
};

}  // namespace vad_network
