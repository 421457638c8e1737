// Test signals and how close audio stays to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace oru::audio::testing {

// `frames` frames of a sine of `frequency_hz` at `amplitude`, the same on
// every one of `channels` interleaved channels.
std::vector<float> sine(double frequency_hz, uint32_t sample_rate_hz, size_t frames,
                        size_t channels, float amplitude);

// Signal-to-noise ratio in dB of one channel of interleaved audio against
// the best-fitting sine of `frequency_hz` (any phase and offset): how much
// of it is that tone and nothing else.
double sine_fit_snr_db(std::span<const float> samples, size_t channels, size_t channel,
                       double frequency_hz, uint32_t sample_rate_hz);

// Signal-to-noise ratio in dB of `actual` against `expected`.
double snr_db(std::span<const float> expected, std::span<const float> actual);

}  // namespace oru::audio::testing
