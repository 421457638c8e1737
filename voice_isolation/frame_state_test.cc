/*
 * Tests FrameState's framing and features and the three gain operations on small hand-worked
 * inputs. params builds 48 kHz model sizes with ERB widths from erb_band_widths, and noise gives
 * seeded uniform samples, so every run sees the same input. The checks cover the window's power
 * complementarity, the delay of analysis then synthesis at two hop sizes, the running means
 * against a reference recomputed here, the stop on an oversized hop, and the gain operations.
 */
#include "voice_isolation/frame_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "varn/base/src/testing/result_assert.h"
#include "voice_isolation/config_values.h"
#include "voice_isolation/gain_filters.h"

namespace kavo::vi {
namespace {

ModelParams params(uint32_t fft_size, uint32_t hop_size) {
  ModelParams p;
  p.sr = 48000;
  p.fft_size = fft_size;
  p.hop_size = hop_size;
  p.n_freqs = fft_size / 2 + 1;
  p.nb_df = 96;
  p.nb_erb = 32;
  // On failure the problem is reported, and p is still returned with empty erb_widths.
  auto erb_widths = erb_band_widths(p.sr, fft_size, p.nb_erb, 2);
  if (!erb_widths) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(erb_widths);
    return p;
  }
  p.erb_widths = *erb_widths;
  return p;
}

std::vector<float> noise(size_t n, unsigned seed) {
  // A fixed seed makes the input, and so every tolerance below, reproducible.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (float& v : out) v = uniform(rng);
  return out;
}

TEST(FrameStateTest, WindowIsPowerComplementaryAndWnormMatchesTheEmbeddedSizes) {
  FrameState state(params(960, 480));
  const auto w = state.window();
  ASSERT_EQ(w.size(), 960u);
  for (size_t n = 0; n < 480; ++n) {
    // w[n]^2 + w[n+480]^2 = 1 is the property that lets analysis then synthesis at half overlap
    // return the input unchanged.
    EXPECT_NEAR(w[n] * w[n] + w[n + 480] * w[n + 480], 1.0f, 1e-6f) << n;
    EXPECT_FLOAT_EQ(w[n], w[959 - n]) << n;
  }
  EXPECT_GT(w[0], 0.0f);
  EXPECT_LT(w[0], 1e-4f);
  // Exact equality holds because 960 * 960 / 960 is exact in float, so both sides are the same
  // 1.0f / 960.0f.
  EXPECT_EQ(state.wnorm(), 1.0f / 960.0f);
}

// With every gain 1, analysis then synthesis gives the input back, late by
// the part of the transform that is not new: one hop at half overlap, three
// at quarter hops (where the windows of four frames overlap).
TEST(FrameStateTest, AnalysisThenSynthesisDelaysTheInput) {
  struct Case {
    uint32_t fft_size, hop_size, delay;
  };
  for (const Case c : {Case{960, 480, 480}, Case{960, 240, 720}}) {
    SCOPED_TRACE(c.hop_size);
    FrameState state(params(c.fft_size, c.hop_size));
    // Twelve hops of 240 give 2880 samples, which leaves 2160 to compare past the 720-sample
    // delay.
    const size_t hops = 12;
    const auto in = noise(hops * c.hop_size, 3);
    std::vector<float> out(in.size());
    std::vector<Complex> spectrum(c.fft_size / 2 + 1);
    for (size_t h = 0; h < hops; ++h) {
      state.analysis(std::span(in).subspan(h * c.hop_size, c.hop_size), spectrum);
      state.synthesis(spectrum, std::span(out).subspan(h * c.hop_size, c.hop_size));
    }
    // The first delay samples come only from the zeroed memories, so they are silent.
    for (size_t i = 0; i < c.delay; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-6f) << i;
    for (size_t i = c.delay; i < out.size(); ++i) {
      // The tolerance allows for float rounding through the transform and the overlap-add.
      ASSERT_NEAR(out[i], in[i - c.delay], 2e-6f) << i;
    }
  }
}

TEST(FrameStateTest, FeaturesAreNormalisedByTheirRunningMeans) {
  FrameState state(params(960, 480));
  const float alpha = 0.99f;
  // Every bin 2 + 0i: band power 4 (6.0206 dB), magnitude 2.
  std::vector<Complex> spectrum(481, Complex(2.0f, 0.0f));
  std::vector<float> erb(32);
  std::vector<Complex> unit(96);
  const float db = 10.0f * std::log10(4.0f);
  std::vector<float> erb_mean = initial_erb_norm_state(32);
  std::vector<float> unit_mean = initial_unit_norm_state(96);
  EXPECT_FLOAT_EQ(erb_mean[31], -90.0f);
  EXPECT_NEAR(unit_mean[95], 0.0001f, 1e-9f);
  for (int frame = 0; frame < 3; ++frame) {
    state.erb_features(spectrum, erb, alpha);
    state.unit_features(spectrum, unit, alpha);
    for (size_t b = 0; b < 32; ++b) {
      // The reference repeats erb_features' update, so each frame checks the state carried from
      // the one before. For frame 0, band 31: -90 * 0.99 + 0.0602 = -89.04, and the feature is
      // (6.02 + 89.04) / 40 ≈ 2.38.
      erb_mean[b] = db * (1 - alpha) + erb_mean[b] * alpha;
      EXPECT_NEAR(erb[b], (db - erb_mean[b]) / 40.0f, 1e-5f) << frame << " " << b;
    }
    for (size_t k = 0; k < 96; ++k) {
      // Magnitude 2 enters the mean. For bin 0 after the first frame the mean is 0.02 + 0.00099 =
      // 0.02099, so the feature is 2 / sqrt(0.02099) ≈ 13.8.
      unit_mean[k] = 2.0f * (1 - alpha) + unit_mean[k] * alpha;
      EXPECT_NEAR(unit[k].real(), 2.0f / std::sqrt(unit_mean[k]), 1e-3f) << frame << " " << k;
      // A real spectrum divided by a real scale stays real, so the imaginary part is exactly 0.
      EXPECT_EQ(unit[k].imag(), 0.0f);
    }
  }
  // reset() restarts the means: the first frame's features come back.
  std::vector<float> again(32);
  state.reset();
  // A fresh object is the reference for the restarted state, so this check does not rest on the
  // values worked out above.
  FrameState fresh(params(960, 480));
  std::vector<float> expected(32);
  state.erb_features(spectrum, again, alpha);
  fresh.erb_features(spectrum, expected, alpha);
  // Vector equality demands bit-equal floats; it holds because the same arithmetic runs on the
  // same inputs.
  EXPECT_EQ(again, expected);
}

TEST(FrameStateDeathTest, AHopLongerThanHalfTheTransformStops) {
  // The pattern is a regular expression, so '*' is escaped. The hop of 600 fails because 600 * 2 >
  // 960.
  EXPECT_DEATH(FrameState(params(960, 600)), "assertion failed: hop_size \\* 2 <= fft_size");
}

TEST(SpectralOpsTest, BandGainsCoverTheBandsBothListsHave) {
  std::vector<Complex> spectrum(6, Complex(1.0f, -1.0f));
  const uint32_t widths[] = {1, 2, 3};
  const float gains[] = {0.5f, 2.0f};
  // There are three widths but two gains. Bin 0 gets 0.5, bins 1 and 2 get 2, and bins 3..5 keep
  // their value.
  apply_band_gains(spectrum, widths, gains);
  EXPECT_THAT(spectrum, ::testing::ElementsAre(Complex(0.5f, -0.5f), Complex(2, -2), Complex(2, -2),
                                               Complex(1, -1), Complex(1, -1), Complex(1, -1)));
}

TEST(SpectralOpsTest, MultiFrameFilterSumsComplexProductsOverTheTaps) {
  // Two bins, two taps; coefficients as [bin][tap][re, im].
  const std::vector<Complex> older = {Complex(1, 2), Complex(3, -1)};
  const std::vector<Complex> newer = {Complex(0, 1), Complex(-2, 0)};
  const std::span<const Complex> frames[] = {older, newer};
  const float coefs[] = {2, 0,  1,   1,   // bin 0: tap 0 = 2, tap 1 = 1 + i
                         0, -1, 0.5, 0};  // bin 1: tap 0 = -i, tap 1 = 0.5
  std::vector<Complex> out = {Complex(9, 9), Complex(9, 9), Complex(7, 7)};
  // The third output lies beyond nb_df = 2, so it must keep its 7 + 7i.
  multi_frame_filter(frames, coefs, 2, out);
  // (1+2i)*2 + i*(1+i) = 2+4i - 1+i; (3-i)*(-i) + (-2)*0.5 = -1-3i - 1.
  EXPECT_THAT(out, ::testing::ElementsAre(Complex(1, 5), Complex(-2, -3), Complex(7, 7)));
}

TEST(SpectralOpsTest, PostFilterLeavesUnitGainsAndLowersPartialOnes) {
  const std::vector<Complex> noisy = {Complex(1, 0), Complex(0, 2)};
  std::vector<Complex> enhanced = {Complex(1, 0), Complex(0, 1)};
  // Bin 0 has gain 1, so r = 1 and the factor is (1 + beta) / (1 + beta) = 1.
  apply_post_filter(noisy, enhanced, 0.02f);
  EXPECT_NEAR(enhanced[0].real(), 1.0f, 1e-6f);
  // g = 0.5: r = 1 / sin(pi / 4), r^2 = 2.
  EXPECT_NEAR(enhanced[1].imag(), 1.02f / 1.04f, 1e-6f);
}

}  // namespace
}  // namespace kavo::vi
