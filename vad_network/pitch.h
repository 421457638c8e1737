// Pitch analysis of the signal history: a coarse and a fine correlation
// search on the half-rate, whitened signal, then removal of period doubling
// by checking the submultiples of the candidate.
#pragma once

#include <span>

#include "vad_network/constants.h"

namespace vad_network {

// What the pitch tracking carries from one frame to the next.
struct PitchState {
  int last_period = 0;  // samples
  float last_gain = 0;
  friend bool operator==(const PitchState&, const PitchState&) = default;
};

// Returns the pitch period, in samples at 48 kHz, of the newest 960 samples
// of `history` compared with the samples before them; always within
// kMinPeriod..kMaxPeriod-1, whatever the input (NaN included). Stores the
// period and its gain in `state`. Allocates nothing.
int pitch_period(std::span<const float, kHistorySize> history, PitchState& state);

}  // namespace vad_network
