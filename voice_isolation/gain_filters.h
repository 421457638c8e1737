// The operations that turn the noisy spectrum into the enhanced one.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace kavo::vi {

using Complex = std::complex<float>;

// Multiplies the bins of each band (consecutive from bin 0, `widths` bins
// each) by that band's gain; bands beyond the shorter list are untouched.
void apply_band_gains(std::span<Complex> spectrum, std::span<const uint32_t> widths,
                      std::span<const float> gains);

// The deep filter: out[f] = sum over taps k of frames[k][f] * coefs[f][k]
// for the first nb_df bins (frames oldest first, coefs as [nb_df][df_order]
// complex pairs); bins from nb_df on are not touched.
void multi_frame_filter(std::span<const std::span<const Complex>> frames,
                        std::span<const float> coefs, uint32_t nb_df, std::span<Complex> out);

// Sharpens the enhancement: scales each enhanced bin by (1 + beta) / (1 +
// beta r^2), r derived from its gain over the noisy bin.
void apply_post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

}  // namespace kavo::vi
