// The 42 features the network sees for a frame: band cepstrum with its first
// and second differences, pitch correlation cepstrum, pitch period and
// spectral variability.
#pragma once

#include <optional>
#include <span>

#include "vad_network/common_tables.h"
#include "vad_network/network_state.h"
#include "vad_network/real_fft.h"

namespace vad_network {

// 0..5: band cepstrum summed over the last three frames; 6..21: the rest of
// the current band cepstrum; 22..27 and 28..33: first and second differences
// over three frames; 34..39: cepstrum of the pitch correlation per band; 40:
// pitch period; 41: spectral variability over the cepstral memory.
using Features = std::array<float, kNumFeatures>;

// Band energies with triangular weighting: each bin's energy |X[k]|^2 is
// shared between the two bands whose centres surround it.
BandValues band_energy(const Spectrum& x);

// out[k] = sqrt(2/22) * sum over j of in[j] * dct[j][k] (orthonormal DCT-II).
BandValues dct(const CommonTables& tables, const BandValues& in);

// Feeds `frame` (16-bit scale) into the history through the high-pass filter
// and advances the pitch tracking. Returns the frame's features, or nullopt
// when the frame's energy is below the silence floor; only a non-silent
// frame writes the cepstral memory. The recurrent state is not touched.
// Allocates nothing.
std::optional<Features> analyse_frame(std::span<const float, kFrameSize> frame,
                                      const CommonTables& tables, RealFft& fft,
                                      NetworkState& state);

}  // namespace vad_network
