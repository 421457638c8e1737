// Forward FFT of 960 real samples (KISS FFT's real transform).
#pragma once

#include <array>
#include <complex>
#include <memory>
#include <span>

#include "vad_network/constants.h"

struct kiss_fftr_state;

namespace vad_network {

using Spectrum = std::array<std::complex<float>, kNumBins>;

class RealFft {
 public:
  // Allocates the plan; allocation failure is fatal.
  RealFft();

  // out[k] = sum over n of in[n] * e^(-2 pi i k n / 960), k = 0..480,
  // unnormalised. Allocates nothing.
  void forward(std::span<const float, kWindowSize> in, Spectrum& out);

 private:
  struct FreePlan {
    void operator()(kiss_fftr_state* plan) const;
  };
  std::unique_ptr<kiss_fftr_state, FreePlan> plan_;
};

}  // namespace vad_network
