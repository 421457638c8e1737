/*
 * Implements the three in-place spectral operations: band gains, the multi-frame deep filter over
 * the first nb_df bins, and the post filter. Each reads and writes only as far as its loop bounds
 * go, so the caller must size the spans.
 */
#include "voice_isolation/gain_filters.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kavo::vi {

void apply_band_gains(std::span<Complex> spectrum, std::span<const uint32_t> widths,
                      std::span<const float> gains) {
  const size_t bands = std::min(widths.size(), gains.size());
  size_t bin = 0;
  for (size_t b = 0; b < bands; ++b) {
    for (uint32_t k = 0; k < widths[b]; ++k, ++bin) spectrum[bin] *= gains[b];
  }
}

void multi_frame_filter(std::span<const std::span<const Complex>> frames,
                        std::span<const float> coefs, uint32_t nb_df, std::span<Complex> out) {
  const size_t order = frames.size();
  std::fill_n(out.begin(), nb_df, Complex{});
  for (size_t k = 0; k < order; ++k) {
    const std::span<const Complex> frame = frames[k];
    for (size_t f = 0; f < nb_df; ++f) {
      // For bin f and tap k, the coefficient pair starts at (f * order + k) * 2. The next line
      // writes out the complex product.
      const float* c = &coefs[(f * order + k) * 2];
      const float a = frame[f].real(), b = frame[f].imag();
      out[f] += Complex(a * c[0] - b * c[1], a * c[1] + b * c[0]);
    }
  }
}

void apply_post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  constexpr float kHalfPi = std::numbers::pi_v<float> / 2;
  for (size_t i = 0; i < enhanced.size(); ++i) {
    // The gain is the enhanced magnitude over the noisy one, clamped to [1e-12, 1]. The 1e-12
    // terms keep the divisor and the sine above zero.
    const float g = std::clamp(std::abs(enhanced[i]) / (std::abs(noisy[i]) + 1e-12f), 1e-12f, 1.0f);
    // r reduces to 1 / sin(g pi / 2). It is 1 at g = 1 and grows as g falls, so the factor shrinks
    // bins with partial gains further.
    const float r = g / (g * std::sin(g * kHalfPi));
    enhanced[i] *= (1.0f + beta) / (1.0f + beta * r * r);
  }
}

}  // namespace kavo::vi
