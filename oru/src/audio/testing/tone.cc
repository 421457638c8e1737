/*
 * Builds test tones and measures how far audio strays from them. sine writes one interleaved sine.
 * sine_fit_snr_db fits a sine of known frequency, with any phase and offset, by least squares and
 * sets the fit's power against the residual. snr_db compares two buffers sample by sample.
 */
#include "oru/src/audio/testing/tone.h"

#include <cassert>
#include <cmath>
#include <numbers>

namespace oru::audio::testing {

std::vector<float> sine(double frequency_hz, uint32_t sample_rate_hz, size_t frames,
                        size_t channels, float amplitude) {
  std::vector<float> out(frames * channels);
  for (size_t n = 0; n < frames; ++n) {
    // Phase starts at 0 on frame 0: at 1000 Hz and 48000 Hz, frame 12 has phase 2π·1000·12/48000 =
    // π/2, the peak.
    const double phase =
        2 * std::numbers::pi * frequency_hz * static_cast<double>(n) / sample_rate_hz;
    for (size_t c = 0; c < channels; ++c) {
      out[n * channels + c] = static_cast<float>(amplitude * std::sin(phase));
    }
  }
  return out;
}

double sine_fit_snr_db(std::span<const float> samples, size_t channels, size_t channel,
                       double frequency_hz, uint32_t sample_rate_hz) {
  // Least squares over the basis sin, cos, 1: solve the 3x3 normal equations.
  double m[3][4] = {};
  // Trailing samples that do not fill a whole frame are ignored; channels must not be 0.
  const size_t frames = samples.size() / channels;
  for (size_t n = 0; n < frames; ++n) {
    const double phase =
        2 * std::numbers::pi * frequency_hz * static_cast<double>(n) / sample_rate_hz;
    const double basis[3] = {std::sin(phase), std::cos(phase), 1.0};
    const double y = samples[n * channels + channel];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
      m[i][3] += basis[i] * y;
    }
  }
  // Clearing column i from every other row leaves m diagonal, so each coefficient below is its
  // right-hand entry over its diagonal entry.
  for (int i = 0; i < 3; ++i) {  // Gauss-Jordan; the matrix is well conditioned
    for (int k = 0; k < 3; ++k) {
      if (k == i) continue;
      const double f = m[k][i] / m[i][i];
      for (int j = 0; j < 4; ++j) m[k][j] -= f * m[i][j];
    }
  }
  // a, b and c weight the sine, the cosine and the constant offset.
  const double a = m[0][3] / m[0][0];
  const double b = m[1][3] / m[1][1];
  const double c = m[2][3] / m[2][2];
  double signal = 0;
  double noise = 0;
  for (size_t n = 0; n < frames; ++n) {
    const double phase =
        2 * std::numbers::pi * frequency_hz * static_cast<double>(n) / sample_rate_hz;
    const double fit = a * std::sin(phase) + b * std::cos(phase) + c;
    const double error = samples[n * channels + channel] - fit;
    // The offset c counts as signal, not noise.
    signal += fit * fit;
    noise += error * error;
  }
  // Noise at one hundredth of the fit's power gives 10·log10(100) = 20 dB.
  return 10 * std::log10(signal / noise);
}

double snr_db(std::span<const float> expected, std::span<const float> actual) {
  assert(expected.size() == actual.size());
  double signal = 0;
  double noise = 0;
  for (size_t k = 0; k < expected.size(); ++k) {
    signal += static_cast<double>(expected[k]) * expected[k];
    const double error = static_cast<double>(actual[k]) - expected[k];
    noise += error * error;
  }
  // Identical buffers with nonzero energy give zero noise and return +infinity.
  return 10 * std::log10(signal / noise);
}

}  // namespace oru::audio::testing
