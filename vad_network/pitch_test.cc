/*
 * Checks pitch_period in two ways. First, on clean harmonic signals with a known period, the
 * result after four consecutive frames must be within 2 samples of that period, be stored in the
 * state, and carry a gain above 0.8. Second, on a table of extreme histories, each run from four
 * different previous states, only the range of the result and its copy in the state are checked.
 */
#include "vad_network/pitch.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace vad_network {
namespace {

using History = std::array<float, kHistorySize>;

// A voiced-like signal: the first ten harmonics of a fundamental whose
// period is `period` samples, with falling amplitudes.
History harmonic(double period, double phase_samples = 0) {
  // Ten harmonics with amplitude 3000/k cannot exceed 3000 x (1 + 1/2 + ... + 1/10), about 8787,
  // so the signal stays inside the 16-bit sample range. phase_samples shifts the time origin, so a
  // later call continues the same wave.
  History h;
  for (size_t n = 0; n < kHistorySize; ++n) {
    double v = 0;
    for (int k = 1; k <= 10; ++k) {
      v += 3000.0 / k * std::sin(2 * std::numbers::pi * k * (n + phase_samples) / period);
    }
    h[n] = static_cast<float>(v);
  }
  return h;
}

TEST(PitchTest, FindsThePeriodOfHarmonicSignals) {
  for (double period : {70.0, 100.0, 160.0, 240.0, 333.0, 400.0, 550.0, 700.0}) {
    SCOPED_TRACE(period);
    PitchState state;
    int found = 0;
    // A few frames, as the signal would run on, so the tracking settles.
    for (int frame = 0; frame < 4; ++frame) {
      // Shifting the phase by kFrameSize per frame makes each history the previous one advanced by
      // one frame, while state carries over between calls.
      found = pitch_period(harmonic(period, frame * kFrameSize), state);
    }
    EXPECT_NEAR(found, period, 2);
    EXPECT_EQ(state.last_period, found);
    EXPECT_GT(state.last_gain, 0.8f);
  }
}

TEST(PitchTest, PeriodStaysInRangeForAnyHistory) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-32768, 32768);
  std::vector<std::pair<const char*, History>> cases;
  History h{};
  cases.emplace_back("zeros", h);
  for (auto& v : h) v = uniform(rng);
  cases.emplace_back("white noise", h);
  for (size_t n = 0; n < kHistorySize; ++n) h[n] = n % 2 ? 32767.0f : -32768.0f;
  cases.emplace_back("Nyquist", h);
  h.fill(32767.0f);
  cases.emplace_back("DC", h);
  h.fill(0);
  h[kHistorySize - 1] = 32767;
  cases.emplace_back("one impulse at the end", h);
  for (size_t n = 0; n < kHistorySize; ++n) h[n] = n % 59 == 0 ? 32767.0f : 0.0f;
  cases.emplace_back("impulses 59 apart", h);
  for (size_t n = 0; n < kHistorySize; ++n) h[n] = n % 800 == 0 ? 32767.0f : 0.0f;
  cases.emplace_back("impulses 800 apart", h);
  for (size_t n = 0; n < kHistorySize; ++n) h[n] = n % 3 ? 1e30f : -1e30f;
  cases.emplace_back("huge", h);
  h.fill(kNaN);
  cases.emplace_back("NaN", h);
  h = harmonic(200);
  h[900] = kInf;
  cases.emplace_back("one infinity", h);
  for (double period : {30.0, 59.0, 61.0, 766.0, 768.0, 1500.0})
    cases.emplace_back("harmonic", harmonic(period));

  // A NaN gain and nonzero periods as the previous state check that carried-over state cannot push
  // the result out of range, not only the default state.
  const PitchState previous_states[] = {{0, 0}, {60, 1}, {767, 0.5f}, {300, kNaN}};
  for (const auto& [name, history] : cases) {
    for (const auto& previous : previous_states) {
      SCOPED_TRACE(testing::Message() << name << ", previous period " << previous.last_period);
      PitchState state = previous;
      const int period = pitch_period(history, state);
      EXPECT_GE(period, kMinPeriod);
      EXPECT_LT(period, kMaxPeriod);
      EXPECT_EQ(state.last_period, period);
    }
  }
}

}  // namespace
}  // namespace vad_network
