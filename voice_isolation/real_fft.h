// Real-input FFT of one even length in both directions (KISS FFT), both
// unnormalised: inverse(forward(x)) is x times the length.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

struct kiss_fftr_state;

namespace kavo::vi {

class RealFft {
 public:
  // Allocates both plans for `length` samples (even); allocation failure
  // is fatal.
  explicit RealFft(size_t length);

  size_t length() const { return length_; }

  // out[k] = sum over n of in[n] e^(-2 pi i k n / length), k = 0 .. length / 2.
  // Allocates nothing.
  void forward(std::span<const float> in, std::span<std::complex<float>> out);

  // The real signal of the half spectrum `in` (length / 2 + 1 bins), times
  // the length. The imaginary parts of the first and last bins are ignored.
  // Allocates nothing.
  void inverse(std::span<const std::complex<float>> in, std::span<float> out);

 private:
  struct FreePlan {
    void operator()(kiss_fftr_state* plan) const;
  };
  size_t length_;
  std::unique_ptr<kiss_fftr_state, FreePlan> forward_;
  std::unique_ptr<kiss_fftr_state, FreePlan> inverse_;
};

}  // namespace kavo::vi
