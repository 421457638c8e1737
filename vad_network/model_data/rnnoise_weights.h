// The trained weights built into the module (see rnnoise_weights.cc for
// their origin and licence).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vad_network {

inline constexpr size_t kRnnoiseWeightsSize = 4585;

// Input layer weights and biases, recurrent layer input weights, recurrent
// weights and biases, output layer weights and bias, concatenated.
extern const std::array<int8_t, kRnnoiseWeightsSize> kRnnoiseWeights;

}  // namespace vad_network
