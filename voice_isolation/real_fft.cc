#include "voice_isolation/real_fft.h"

#include <kiss_fftr.h>

#include <cstdio>
#include <cstdlib>

namespace kavo::vi {

// kiss_fft_cpx is two floats, as std::complex<float> is guaranteed to be.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));
static_assert(std::is_same_v<kiss_fft_scalar, float>);

namespace {

kiss_fftr_state* new_plan(size_t length, bool inverse) {
  kiss_fftr_state* plan = kiss_fftr_alloc(static_cast<int>(length), inverse, nullptr, nullptr);
  if (plan == nullptr) {
    std::fputs("voice_isolation: cannot create the FFT plan\n", stderr);
    std::abort();
  }
  return plan;
}

}  // namespace

void RealFft::FreePlan::operator()(kiss_fftr_state* plan) const {
  kiss_fftr_free(plan);
}

RealFft::RealFft(size_t length)
    : length_(length), forward_(new_plan(length, false)), inverse_(new_plan(length, true)) {}

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) {
  kiss_fftr(forward_.get(), in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
}

void RealFft::inverse(std::span<const std::complex<float>> in, std::span<float> out) {
  // The inverse reads only the real parts of the DC and Nyquist bins.
  kiss_fftri(inverse_.get(), reinterpret_cast<const kiss_fft_cpx*>(in.data()), out.data());
}

}  // namespace kavo::vi
