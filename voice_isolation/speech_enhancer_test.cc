#include "voice_isolation/speech_enhancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "voice_isolation/model_archive.h"
#include "voice_isolation/testing/enhancer_faults.h"

namespace kavo::vi {
namespace {

constexpr size_t kHop = 480;
constexpr size_t kDelay = 1440;  // two hops of look-ahead, one of overlap-add

std::vector<float> noise(size_t hops, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> out(hops * kHop);
  for (float& v : out) v = uniform(rng);
  return out;
}

struct Fed {
  std::vector<float> out;
  std::vector<float> snr;
};

// Feeds `in` hop by hop; every hop must succeed.
Fed feed(SpeechEnhancer& enhancer, std::span<const float> in) {
  Fed run{std::vector<float>(in.size()), {}};
  for (size_t at = 0; at < in.size(); at += kHop) {
    auto snr = enhancer.process_hop(in.subspan(at, kHop), std::span(run.out).subspan(at, kHop));
    EXPECT_TRUE(snr) << snr.error().message;
    run.snr.push_back(snr ? *snr : NAN);
  }
  return run;
}

class SpeechEnhancerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto archive = load_default_model();
    ASSERT_TRUE(archive);
    auto model = load_speech_model(*archive, EnhancementParams{});
    ASSERT_TRUE(model) << model.error().message;
    model_ = new std::shared_ptr<const SpeechModel>(
        std::make_shared<const SpeechModel>(std::move(*model)));
  }
  static void TearDownTestSuite() { delete model_; }

  // The loaded networks with other settings.
  static std::shared_ptr<const SpeechModel> model_with(const EnhancementParams& settings) {
    auto copy = std::make_shared<SpeechModel>(**model_);
    copy->settings = settings;
    return copy;
  }
  // Thresholds that no SNR (-15 .. 35 dB) reaches: frames get no mask.
  static EnhancementParams no_mask() {
    EnhancementParams s;
    s.min_db_threshold = -200;
    s.max_db_erb_threshold = -100;
    s.max_db_df_threshold = -100;
    return s;
  }
  // Every SNR lies below the minimum: every frame gets the all-zero mask.
  static EnhancementParams zero_mask() {
    EnhancementParams s;
    s.min_db_threshold = 100;
    return s;
  }

  static std::shared_ptr<const SpeechModel>* model_;
};
std::shared_ptr<const SpeechModel>* SpeechEnhancerTest::model_ = nullptr;

// The built-in model's derived parameters, which the hop processing below
// relies on (the 1440-sample delay is two hops of look-ahead plus one).
TEST_F(SpeechEnhancerTest, TheBuiltInModelsParameters) {
  SpeechEnhancer enhancer(*model_);
  const ModelParams& p = enhancer.params();
  EXPECT_EQ(p.alpha, 0.99f);
  EXPECT_THAT(p.erb_widths,
              ::testing::ElementsAre(2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7, 7, 8, 10, 12,
                                     13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67));
  EXPECT_EQ(p.n_freqs, 481u);
  EXPECT_EQ(p.hop_size, 480u);
  EXPECT_EQ(p.df_order, 5u);
  EXPECT_EQ(p.lookahead, 2u);
  EXPECT_EQ(p.conv_lookahead, 2u);
  EXPECT_FALSE(enhancer.attenuation_factor().has_value());
}

TEST_F(SpeechEnhancerTest, AFrameWithoutMaskComesOutUnchangedAndLate) {
  SpeechEnhancer enhancer(model_with(no_mask()));
  const auto in = noise(12, 0.3f, 1);
  const Fed run = feed(enhancer, in);
  for (size_t i = 0; i < kDelay; ++i) ASSERT_NEAR(run.out[i], 0.0f, 1e-6f) << i;
  for (size_t i = kDelay; i < in.size(); ++i) ASSERT_NEAR(run.out[i], in[i - kDelay], 2e-6f) << i;
  for (float snr : run.snr) {
    EXPECT_GE(snr, -15.0f);
    EXPECT_LE(snr, 35.0f);
  }
}

// Under the all-zero mask only the attenuation limit lets noisy sound out:
// the limit's share of the frame two hops old.
TEST_F(SpeechEnhancerTest, TheAttenuationLimitMixesInTheNoisyFrame) {
  struct Case {
    float limit_db;
    float share;
  };
  const float six_db = std::pow(10.0f, -6.0f / 20.0f);  // 0.501
  for (const Case c : {Case{100.0f, 0.0f}, Case{150.0f, 0.0f}, Case{-100.0f, 0.0f},
                       Case{6.0f, six_db}, Case{-6.0f, six_db}, Case{40.0f, 0.01f}}) {
    SCOPED_TRACE(c.limit_db);
    EnhancementParams settings = zero_mask();
    settings.attenuation_limit_db = c.limit_db;
    SpeechEnhancer enhancer(model_with(settings));
    EXPECT_EQ(enhancer.attenuation_factor().has_value(), c.share != 0.0f);
    const auto in = noise(10, 0.3f, 2);
    const Fed run = feed(enhancer, in);
    for (size_t i = kDelay; i < in.size(); ++i) {
      ASSERT_NEAR(run.out[i], c.share * in[i - kDelay], 2e-6f) << i;
    }
  }
}

TEST_F(SpeechEnhancerTest, ALimitBelowAHundredthOfADecibelPassesTheInputThroughAtOnce) {
  for (float limit : {0.005f, 0.0f, -0.005f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(limit);
    SpeechEnhancer enhancer(*model_);
    enhancer.set_attenuation_limit(limit);
    EXPECT_EQ(enhancer.attenuation_factor(), 1.0f);
    const auto in = noise(4, 0.3f, 3);
    const Fed run = feed(enhancer, in);
    EXPECT_EQ(run.out, in);
    EXPECT_THAT(run.snr, ::testing::Each(kPassThroughSnrDb));
  }
}

// A silent hop (mean square below 1e-7) counts one, and so does a processed
// hop without a mask; a silent hop that takes the count above 5 is skipped:
// zero output, -15 dB, nothing else changes.
TEST_F(SpeechEnhancerTest, SilentHopsWithoutMaskAreSkippedAfterAFewHops) {
  const auto loud = noise(4, 0.3f, 4);
  const std::vector<float> quiet(8 * kHop, 2e-4f);  // mean square 4e-8
  auto skipped = [](const Fed& run, size_t hop) {
    const auto out = std::span(run.out).subspan(hop * kHop, kHop);
    return run.snr[hop] == kSkippedHopSnrDb &&
           std::ranges::all_of(out, [](float v) { return v == 0.0f; });
  };
  {
    // After loud hops without a mask (count 1): two silent hops are
    // processed (their output is the loud audio, three hops late).
    SpeechEnhancer enhancer(model_with(no_mask()));
    feed(enhancer, loud);
    const Fed run = feed(enhancer, quiet);
    EXPECT_FALSE(skipped(run, 0));
    EXPECT_FALSE(skipped(run, 1));
    for (size_t hop = 2; hop < 8; ++hop) EXPECT_TRUE(skipped(run, hop)) << hop;
    // Sound returns: processed, and the count starts again from 0.
    const Fed back = feed(enhancer, std::span(loud).first(kHop));
    EXPECT_FALSE(skipped(back, 0));
    const Fed again = feed(enhancer, quiet);
    EXPECT_FALSE(skipped(again, 1));
    EXPECT_TRUE(skipped(again, 2));
  }
  {
    // From a count of 0 (a fresh enhancer, as after a hop with a mask):
    // three silent hops are processed.
    SpeechEnhancer enhancer(model_with(no_mask()));
    const Fed run = feed(enhancer, quiet);
    for (size_t hop = 0; hop < 3; ++hop) EXPECT_NE(run.snr[hop], kSkippedHopSnrDb) << hop;
    for (size_t hop = 3; hop < 8; ++hop) EXPECT_TRUE(skipped(run, hop)) << hop;
  }
  {
    // Silent hops that keep getting a mask (here the all-zero one) are never
    // skipped.
    SpeechEnhancer enhancer(model_with(zero_mask()));
    const Fed run = feed(enhancer, quiet);
    EXPECT_THAT(run.snr, ::testing::Each(::testing::Ne(kSkippedHopSnrDb)));
  }
}

// The stage bounds are inclusive: thresholds equal to a hop's SNR act like
// thresholds just around it, and unlike thresholds just above it.
TEST_F(SpeechEnhancerTest, AnSnrOnAThresholdIsInsideTheStage) {
  auto in = noise(20, 0.05f, 10);
  for (size_t i = 0; i < in.size(); ++i) in[i] += 0.2f * std::sin(0.03f * i) * (i / 2400 % 2);
  SpeechEnhancer probe(*model_);
  const float snr = feed(probe, in).snr[10];
  auto run_with = [&](float min_db, float max_erb_db, float max_df_db) {
    EnhancementParams settings;
    settings.min_db_threshold = min_db;
    settings.max_db_erb_threshold = max_erb_db;
    settings.max_db_df_threshold = max_df_db;
    SpeechEnhancer enhancer(model_with(settings));
    return feed(enhancer, in).out;
  };
  const float below = std::nextafter(snr, -INFINITY), above = std::nextafter(snr, INFINITY);
  const auto on = run_with(snr, snr, snr);
  EXPECT_EQ(on, run_with(below, above, above));
  EXPECT_NE(on, run_with(above, above, above));
  EXPECT_NE(on, run_with(below, above, below));
}

TEST_F(SpeechEnhancerTest, ResetGivesTheOutputOfAFreshEnhancerAndKeepsTheLimit) {
  const auto first = noise(30, 0.2f, 5);
  auto second = noise(30, 0.05f, 6);
  for (size_t i = 0; i < second.size(); ++i) second[i] += 0.3f * std::sin(0.05f * i);
  SpeechEnhancer used(model_with(EnhancementParams{}));
  used.set_attenuation_limit(12.0f);
  feed(used, first);
  used.reset();
  SpeechEnhancer fresh(model_with(EnhancementParams{}));
  fresh.set_attenuation_limit(12.0f);
  const Fed a = feed(used, second);
  const Fed b = feed(fresh, second);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.snr, b.snr);
}

TEST_F(SpeechEnhancerTest, EnhancersOnOneModelKeepTheirOwnHistory) {
  const auto a_in = noise(20, 0.2f, 7);
  const auto b_in = noise(20, 0.4f, 8);
  SpeechEnhancer a(*model_), b(*model_), alone(*model_);
  std::vector<float> a_out(a_in.size()), b_out(kHop);
  for (size_t at = 0; at < a_in.size(); at += kHop) {
    ASSERT_TRUE(
        a.process_hop(std::span(a_in).subspan(at, kHop), std::span(a_out).subspan(at, kHop)));
    ASSERT_TRUE(b.process_hop(std::span(b_in).subspan(at, kHop), b_out));
  }
  EXPECT_EQ(a_out, feed(alone, a_in).out);
}

TEST_F(SpeechEnhancerTest, ANetworkFailureIsReturnedAndResetRecovers) {
  const auto in = noise(6, 0.2f, 9);
  SpeechEnhancer enhancer(*model_);
  feed(enhancer, in);
  testing::EnhancerFaults::break_encoder(enhancer);
  std::vector<float> out(kHop);
  auto failed = enhancer.process_hop(std::span(in).first(kHop), out);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("run state of another plan"));
  enhancer.reset();
  SpeechEnhancer fresh(*model_);
  EXPECT_EQ(feed(enhancer, in).out, feed(fresh, in).out);
}

}  // namespace
}  // namespace kavo::vi
