/*
 * Checks that band_energy splits each bin between neighbouring bands and ignores bins from 400 up.
 * It also checks that dct keeps norms, and that analyse_frame fills and wraps the eight-row
 * cepstral ring, by comparing its features with the rows it stores in the state.
 */
#include "vad_network/features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace vad_network {
namespace {

// Each case puts energy 25 in one bin and expects band to get (1 - f) and band + 1 to get f. f is
// the bin's offset within its band divided by the band's width. Example: bin 35 lies in band 8,
// which starts at bin 32 and is 8 wide, so f = 3/8.
TEST(BandEnergyTest, EachBinIsSharedBetweenTheBandsAroundIt) {
  struct Case {
    int bin;
    size_t band;  // gets (1 - f) of the energy, the next band f
    float f;
  };
  // Band b starts at bin 4 * edge[b]; edges 0, 1, ..., 8, 10, ..., 78, 100.
  const Case cases[] = {
      {1, 0, 0.25f},   {4, 1, 0.0f},     {6, 1, 0.5f},    {35, 8, 3.0f / 8},
      {58, 11, 0.25f}, {100, 14, 0.25f}, {312, 20, 0.0f}, {399, 20, 87.0f / 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bin);
    Spectrum x{};
    // |3 + 4i|^2 = 9 + 16 = 25.
    x[c.bin] = {3, 4};  // energy 25
    const BandValues e = band_energy(x);
    BandValues expected{};
    expected[c.band] = (1 - c.f) * 25;
    expected[c.band + 1] += c.f * 25;
    expected[0] *= 2;  // the half-triangle bands at both ends count double
    expected[kNumBands - 1] *= 2;
    for (size_t b = 0; b < kNumBands; ++b) EXPECT_NEAR(e[b], expected[b], 1e-4) << "band " << b;
  }
}

// The last edge, 100, maps to bin 400, where the final triangle ends, so bins 400..480 carry no
// weight.
TEST(BandEnergyTest, BinsAbove20KilohertzAreIgnored) {
  Spectrum x{};
  for (size_t k = 400; k < kNumBins; ++k) x[k] = {1, 1};
  EXPECT_EQ(band_energy(x), BandValues{});
}

TEST(DctTest, IsOrthonormal) {
  const auto& tables = common_tables();
  BandValues constant;
  constant.fill(2);
  const BandValues out = dct(tables, constant);
  // A constant input keeps only the DC term: 2 * 22 * sqrt(1/2) * sqrt(2/22) = 2 * sqrt(22).
  EXPECT_NEAR(out[0], 2 * std::sqrt(22.0f), 1e-4);
  for (size_t k = 1; k < kNumBands; ++k) EXPECT_NEAR(out[k], 0, 1e-4) << k;

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-10, 10);
  BandValues v;
  for (auto& x : v) x = uniform(rng);
  const BandValues w = dct(tables, v);
  float norm_v = 0, norm_w = 0;
  for (size_t k = 0; k < kNumBands; ++k) {
    norm_v += v[k] * v[k];
    norm_w += w[k] * w[k];
  }
  // An orthonormal transform keeps the squared norm, within float rounding.
  EXPECT_NEAR(norm_w, norm_v, 1e-3 * norm_v);
}

std::array<float, kFrameSize> tone_frame(size_t frame_index) {
  std::array<float, kFrameSize> frame;
  for (size_t i = 0; i < kFrameSize; ++i) {
    const size_t n = frame_index * kFrameSize + i;
    // Two tones well above the silence floor, so every frame yields features.
    frame[i] = 4000 * std::sin(0.03f * n) + 1000 * std::sin(0.21f * n);
  }
  return frame;
}

// The cepstral memory is zero but for the rows written so far, so the
// differences and the variability measure come out of the new rows alone.
TEST(AnalyseFrameTest, FirstFramesUseTheCepstralRing) {
  const auto& tables = common_tables();
  RealFft fft;
  NetworkState state;
  const auto first = analyse_frame(tone_frame(0), tables, fft, state);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(state.memory_index, 1u);
  // On the first frame rows 7 and 6 are zero, so the sum and both differences reduce to c0. Row
  // 0's nearest row is at squared distance squares and every other row's is at 0, so the
  // variability is squares / 8 - 2.1.
  const BandValues c0 = state.cepstral_memory[0];
  float squares = 0;
  for (size_t k = 0; k < kNumBands; ++k) squares += c0[k] * c0[k];
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ((*first)[k], c0[k]);
    EXPECT_FLOAT_EQ((*first)[22 + k], c0[k]);
    EXPECT_FLOAT_EQ((*first)[28 + k], c0[k]);
  }
  for (size_t k = 6; k < kNumBands; ++k) EXPECT_FLOAT_EQ((*first)[k], c0[k]);
  EXPECT_NEAR((*first)[41], squares / 8 - 2.1f, 1e-3 * squares);
  EXPECT_FLOAT_EQ((*first)[40], 0.01f * (state.pitch.last_period - 300));

  // On the second frame the row two back is still zero, which gives c1 - 2 c0 for the second
  // difference.
  const auto second = analyse_frame(tone_frame(1), tables, fft, state);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(state.memory_index, 2u);
  EXPECT_EQ(state.cepstral_memory[0], c0);
  const BandValues& c1 = state.cepstral_memory[1];
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ((*second)[k], c1[k] + c0[k]);
    EXPECT_FLOAT_EQ((*second)[22 + k], c1[k]);
    EXPECT_FLOAT_EQ((*second)[28 + k], c1[k] - 2 * c0[k]);
  }
}

TEST(AnalyseFrameTest, RingWrapsAfterEightFrames) {
  const auto& tables = common_tables();
  RealFft fft;
  NetworkState state;
  // After eight frames the index wraps to 0. The ninth frame overwrites row 0 and reads rows 7 and
  // 6 as its two predecessors.
  for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(analyse_frame(tone_frame(i), tables, fft, state));
  EXPECT_EQ(state.memory_index, 0u);
  const BandValues c7 = state.cepstral_memory[7];
  const BandValues c6 = state.cepstral_memory[6];
  const auto ninth = analyse_frame(tone_frame(8), tables, fft, state);
  ASSERT_TRUE(ninth);
  EXPECT_EQ(state.memory_index, 1u);
  const BandValues& c8 = state.cepstral_memory[0];
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ((*ninth)[22 + k], c8[k] - c6[k]);
    EXPECT_FLOAT_EQ((*ninth)[28 + k], c8[k] - 2 * c7[k] + c6[k]);
  }
}

}  // namespace
}  // namespace vad_network
