/*
 * Compares RealFft::forward on random input in [-1, 1] with the DFT sum evaluated directly in
 * double precision, bin by bin, to within 1e-3 in each component.
 */
#include "vad_network/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace vad_network {
namespace {

TEST(RealFftTest, MatchesTheDefinitionOfTheTransform) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::array<float, kWindowSize> in;
  for (auto& v : in) v = uniform(rng);
  RealFft fft;
  Spectrum out;
  fft.forward(in, out);
  for (size_t k = 0; k < kNumBins; ++k) {
    std::complex<double> expected = 0;
    for (size_t n = 0; n < kWindowSize; ++n) {
      expected += double{in[n]} * std::polar(1.0, -2 * std::numbers::pi * k * n / kWindowSize);
    }
    EXPECT_NEAR(out[k].real(), expected.real(), 1e-3) << "bin " << k;
    EXPECT_NEAR(out[k].imag(), expected.imag(), 1e-3) << "bin " << k;
  }
  // For real input, bins 0 and 480 of 960 sum only real terms, since e^(-i pi n) is plus or minus
  // 1, so their imaginary parts must be exactly zero.
  EXPECT_EQ(out[0].imag(), 0);
  EXPECT_EQ(out[kNumBins - 1].imag(), 0);
}

}  // namespace
}  // namespace vad_network
