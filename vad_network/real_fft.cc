#include "vad_network/real_fft.h"

#include <kiss_fftr.h>

#include <cstdio>
#include <cstdlib>

namespace vad_network {

// kiss_fft_cpx is two floats, as std::complex<float> is guaranteed to be.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));
static_assert(std::is_same_v<kiss_fft_scalar, float>);

void RealFft::FreePlan::operator()(kiss_fftr_state* plan) const {
  kiss_fftr_free(plan);
}

RealFft::RealFft() : plan_(kiss_fftr_alloc(kWindowSize, 0, nullptr, nullptr)) {
  if (!plan_) {
    std::fputs("vad_network: out of memory for the FFT plan\n", stderr);
    std::abort();
  }
}

void RealFft::forward(std::span<const float, kWindowSize> in, Spectrum& out) {
  // Input and output differ, so the transform uses only the plan's buffer.
  kiss_fftr(plan_.get(), in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
}

}  // namespace vad_network
