#include "oru/src/audio/voice_isolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "oru/src/audio/denormal_flush.h"
#include "oru/src/audio/pipeline/effect_pipeline.h"
#include "oru/src/audio/testing/alloc_counter.h"
#include "varn/base/src/json/writer.h"
#include "varn/base/src/testing/capture_sink.h"
#include "varn/base/src/testing/result_assert.h"
#include "voice_isolation/testing/enhancer_faults.h"

namespace oru::audio {
namespace {

using kavo::vi::EnhancementParams;
using kavo::vi::SpeechEnhancer;
using kavo::vi::SpeechModel;

constexpr size_t kDelayFrames = 1440;

// Interleaved stereo: left and right from different noise sources.
std::vector<float> stereo_noise(size_t blocks, float left, float right, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> out(blocks * kSamplesPerBlock);
  for (size_t i = 0; i < out.size(); i += 2) {
    out[i] = left * uniform(rng);
    out[i + 1] = right * uniform(rng);
  }
  return out;
}

// Runs `in` through the effect block by block.
std::vector<float> run(Effect& effect, std::span<const float> in) {
  std::vector<float> out;
  for (size_t at = 0; at < in.size(); at += kSamplesPerBlock) {
    BlockSlot slot{AudioBlock()};
    std::ranges::copy(in.subspan(at, kSamplesPerBlock), slot->samples().begin());
    effect.process(slot);
    out.insert(out.end(), slot->samples().begin(), slot->samples().end());
  }
  return out;
}

auto shared_model() {
  return kavo::vi::shared_model_slot().acquire();
}

// Thresholds that no SNR (-15 .. 35 dB) reaches: frames get no gain mask.
EnhancementParams no_mask() {
  EnhancementParams settings;
  settings.min_db_threshold = -200;
  settings.max_db_erb_threshold = -100;
  return settings;
}

// The shared networks with other thresholds.
varn::Result<std::unique_ptr<SpeechEnhancer>, kavo::vi::VoiceIsolationError> enhancer_with(
    const EnhancementParams& settings) {
  auto model = shared_model();
  if (!model) return varn::Fail(std::move(model).error());
  auto copy = std::make_shared<SpeechModel>(**model);
  copy->settings = settings;
  return std::make_unique<SpeechEnhancer>(std::move(copy));
}

auto new_effect(bool enabled, float limit_db) {
  return VoiceIsolationEffect::create(enabled, limit_db);
}

TEST(VoiceIsolationEffectTest, ADisabledEffectLeavesBlocksAlone) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(false, 100.0f));
  const auto in = stereo_noise(3, 0.3f, 0.1f, 1);
  EXPECT_EQ(run(*effect, in), in);
  EXPECT_EQ(varn::json::to_json(effect->config()),
            R"({"attenuation_limit_db":100.0,"enabled":false,"failed":false,"type":"vi"})");
}

TEST(VoiceIsolationEffectTest, NoLimitBelowAHundredthOfADecibelGivesTheChannelMeanAtOnce) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(true, 0.0f));
  const auto in = stereo_noise(3, 0.3f, 0.1f, 2);
  const auto out = run(*effect, in);
  for (size_t i = 0; i < in.size(); i += 2) {
    const float mean = (in[i] + in[i + 1]) / 2;
    ASSERT_NEAR(out[i], mean, 1e-6f) << i;
    ASSERT_EQ(out[i + 1], out[i]) << i;
  }
}

TEST(VoiceIsolationEffectTest, StereoLeavesWithOneSignalInBothChannels) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(true, 100.0f));
  const auto out = run(*effect, stereo_noise(6, 0.3f, 0.05f, 3));
  for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]) << i;
}

// Frames that get no gain mask pass the enhancer unchanged: what is left is
// the effect's delay, and mono spread to stereo comes back as it went in.
TEST(VoiceIsolationEffectTest, TheEffectDelaysBy1440Frames) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto enhancer, enhancer_with(no_mask()));
  VoiceIsolationEffect effect(std::move(enhancer), true, 100.0f);
  auto in = stereo_noise(5, 0.3f, 0.3f, 4);
  for (size_t i = 0; i < in.size(); i += 2) in[i + 1] = in[i];
  const auto out = run(effect, in);
  for (size_t f = 0; f < kDelayFrames; ++f) ASSERT_NEAR(out[2 * f], 0.0f, 1e-6f) << f;
  for (size_t f = kDelayFrames; f < in.size() / 2; ++f) {
    ASSERT_NEAR(out[2 * f], in[2 * (f - kDelayFrames)], 2e-6f) << f;
  }
}

TEST(VoiceIsolationEffectTest, SwitchingOnAgainStartsFromAClearedHistory) {
  const auto first = stereo_noise(10, 0.2f, 0.2f, 5);
  const auto second = stereo_noise(10, 0.3f, 0.1f, 6);
  ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(true, 20.0f));
  run(*effect, first);
  effect->reconfigure(false, 20.0f);
  EXPECT_EQ(run(*effect, second), second);
  effect->reconfigure(true, 20.0f);
  ASSERT_RESULT_OK_AND_ASSIGN(const auto fresh, new_effect(true, 20.0f));
  EXPECT_EQ(run(*effect, second), run(*fresh, second));
}

TEST(VoiceIsolationEffectTest, ANewLimitWhileEnabledKeepsTheHistory) {
  const auto first = stereo_noise(10, 0.2f, 0.2f, 7);
  const auto second = stereo_noise(10, 0.3f, 0.1f, 8);
  ASSERT_RESULT_OK_AND_ASSIGN(auto changed, new_effect(true, 100.0f));
  ASSERT_RESULT_OK_AND_ASSIGN(auto kept, new_effect(true, 12.0f));
  run(*changed, first);
  run(*kept, first);
  changed->reconfigure(true, 12.0f);
  EXPECT_EQ(changed->attenuation_limit_db(), 12.0f);
  // Only the overlap-add tail of the last hop before the change was made
  // under the old limit.
  const auto after_change = run(*changed, second);
  const auto after_same = run(*kept, second);
  const size_t tail = 480 * kChannels;
  EXPECT_TRUE(
      std::equal(after_change.begin() + tail, after_change.end(), after_same.begin() + tail));
  ASSERT_RESULT_OK_AND_ASSIGN(auto fresh_kept, new_effect(true, 12.0f));
  EXPECT_NE(after_change, run(*fresh_kept, second));
}

// A failure in the second hop of a block: the first half is enhanced, the
// second half and every later block pass as they came, until the effect is
// disabled and enabled again.
TEST(VoiceIsolationEffectTest, AFailurePassesAudioThroughUntilDisabledAndEnabled) {
  // Quiet hops without a gain mask put the enhancer in its silence skip: the
  // next quiet hop gives zeros without running a network, a loud one runs
  // them.
  ASSERT_RESULT_OK_AND_ASSIGN(auto enhancer, enhancer_with(no_mask()));
  const std::vector<float> quiet(480, 2e-4f);
  std::vector<float> hop_out(480);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(enhancer->process_hop(quiet, hop_out));
  kavo::vi::testing::EnhancerFaults::break_encoder(*enhancer);
  auto pipeline = EffectPipeline::create();
  auto id = pipeline->insert(
      0, std::make_unique<VoiceIsolationEffect>(std::move(enhancer), true, 100.0f));
  ASSERT_TRUE(id);

  auto block = stereo_noise(1, 0.3f, 0.3f, 9);
  for (size_t i = 0; i < 960; ++i) block[i] = 2e-4f / kStereoToMonoGain;  // the quiet half
  auto processed = [&](std::span<const float> samples) {
    AudioBlock in;
    std::ranges::copy(samples, in.samples().begin());
    auto out = pipeline->process_block(std::move(in));
    if (!out || !*out) {
      ADD_FAILURE() << "no block: " << varn::testing::error_text_of(out);
      return std::vector<float>(1920);
    }
    return std::vector<float>((*out)->samples().begin(), (*out)->samples().end());
  };
  const auto out = processed(block);
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  for (size_t i = 960; i < 1920; ++i) ASSERT_EQ(out[i], block[i]) << i;
  auto dump = [&] {
    auto json = pipeline->dump();
    return json ? varn::json::to_json(*json) : "error: " + varn::testing::error_text_of(json);
  };
  EXPECT_EQ(dump(), R"([{"attenuation_limit_db":100.0,"enabled":true,"failed":true,"type":"vi"}])");

  const auto later = stereo_noise(1, 0.2f, 0.1f, 10);
  EXPECT_EQ(processed(later), later);
  auto configure = [&](bool enabled) {
    return pipeline->with_effect<VoiceIsolationEffect>(
        *id, [&](VoiceIsolationEffect& e) { e.reconfigure(enabled, 100.0f); });
  };
  ASSERT_TRUE(configure(true));  // already enabled: no reset
  EXPECT_EQ(processed(later), later);
  ASSERT_TRUE(configure(false));
  EXPECT_EQ(processed(later), later);
  EXPECT_EQ(dump(),
            R"([{"attenuation_limit_db":100.0,"enabled":false,"failed":true,"type":"vi"}])");
  ASSERT_TRUE(configure(true));
  EXPECT_EQ(dump(),
            R"([{"attenuation_limit_db":100.0,"enabled":true,"failed":false,"type":"vi"}])");
  ASSERT_RESULT_OK_AND_ASSIGN(auto fresh_enhancer, enhancer_with(no_mask()));
  VoiceIsolationEffect fresh(std::move(fresh_enhancer), true, 100.0f);
  EXPECT_EQ(processed(later), run(fresh, later));
}

// One bad sample must not leave NaN in the enhancer's history: NaN and
// infinities count as 0, huge values are limited.
TEST(VoiceIsolationEffectTest, NonFiniteAndHugeSamplesDoNotSpoilLaterAudio) {
  const auto clean = stereo_noise(12, 0.3f, 0.2f, 12);
  auto with_zero = clean;
  with_zero[1000] = 0.0f;
  ASSERT_RESULT_OK_AND_ASSIGN(auto zero_effect, new_effect(true, 100.0f));
  const auto expected = run(*zero_effect, with_zero);
  for (float bad : {NAN, INFINITY, -INFINITY, 1e30f}) {
    SCOPED_TRACE(bad);
    auto in = clean;
    in[1000] = bad;
    ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(true, 100.0f));
    const auto out = run(*effect, in);
    const auto later = std::span(out).subspan(4 * kSamplesPerBlock);
    EXPECT_TRUE(std::ranges::all_of(later, [](float v) { return std::isfinite(v); }));
    if (!std::isfinite(bad)) {
      EXPECT_EQ(out, expected);
    }
  }
}

// Faint input is processed with denormals flushed (their arithmetic is
// slow), and the thread that pushed it gets its own mode back: denormals
// kept by default, flushed when the program flushes them.
TEST(VoiceIsolationEffectTest, FaintInputLeavesTheThreadsFloatModeAsItWas) {
  const auto halved_smallest_normal = [] {
    volatile float smallest = std::numeric_limits<float>::min();
    volatile float half = 0.5f;
    return smallest * half;
  };
  std::vector<float> faint = stereo_noise(6, 0.3f, 0.3f, 21);
  for (float& s : faint) s *= 1e-34f;
  ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(true, 100.0f));
  const auto out = run(*effect, faint);
  EXPECT_TRUE(std::ranges::all_of(out, [](float v) { return std::isfinite(v); }));
  EXPECT_GT(halved_smallest_normal(), 0.0f);
  {
    const ScopedDenormalFlush programs_choice;
    run(*effect, faint);
    EXPECT_EQ(halved_smallest_normal(), 0.0f);
  }
}

TEST(VoiceIsolationEffectTest, ABlockAllocatesNothing) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(true, 100.0f));
  const auto in = stereo_noise(20, 0.3f, 0.2f, 11);
  BlockSlot slot{AudioBlock()};
  auto feed = [&](size_t block) {
    std::ranges::copy(std::span(in).subspan(block * kSamplesPerBlock, kSamplesPerBlock),
                      slot->samples().begin());
    effect->process(slot);
  };
  for (size_t b = 0; b < 5; ++b) feed(b);
  const size_t before = testing::allocation_count();
  for (size_t b = 5; b < 20; ++b) feed(b);
  EXPECT_EQ(testing::allocation_count(), before);
}

// A clipping microphone clips every hop. The line about it comes at most
// once a second (the limit is the process's: a line of an earlier test may
// hold back the first one here), and a hop whose line is held back
// allocates nothing.
TEST(VoiceIsolationEffectTest, ClippingIsLoggedAtMostOnceASecondWithoutAllocating) {
  auto sink = std::make_shared<varn::testing::CaptureSink>();
  varn::log::set_sink(sink, varn::log::Level::kWarn);
  ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(true, 100.0f));
  auto in = stereo_noise(40, 0.3f, 0.3f, 5);
  for (size_t i = 0; i < in.size(); i += 480) in[i] = in[i + 1] = 1.5f;  // every hop clips
  BlockSlot slot{AudioBlock()};
  auto clipping_lines = [&] {
    size_t n = 0;
    for (const varn::log::Record& record : sink->records()) {
      if (record.event != "voice_isolation.possible_clipping") continue;
      // An event name and the peak as a field, like every other record.
      EXPECT_TRUE(
          std::ranges::any_of(record.fields, [](const auto& f) { return f.first == "peak"; }));
      ++n;
    }
    return n;
  };
  const auto start = std::chrono::steady_clock::now();
  size_t blocks_without_line = 0;
  for (size_t block = 0; block < 40; ++block) {
    std::ranges::copy(std::span(in).subspan(block * kSamplesPerBlock, kSamplesPerBlock),
                      slot->samples().begin());
    const size_t lines_before = clipping_lines();
    const size_t allocations_before = testing::allocation_count();
    effect->process(slot);
    const size_t allocations = testing::allocation_count() - allocations_before;
    if (block >= 5 && clipping_lines() == lines_before) {
      EXPECT_EQ(allocations, 0u) << "block " << block;
      ++blocks_without_line;
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  varn::log::set_sink(nullptr, varn::log::Level::kWarn);
  EXPECT_LE(clipping_lines(), static_cast<size_t>(seconds) + 1);
  EXPECT_GT(blocks_without_line, 0u);
}

TEST(VoiceIsolationEffectTest, InsertedIntoAPipelineItIsAViEffect) {
  auto pipeline = EffectPipeline::create();
  ASSERT_RESULT_OK_AND_ASSIGN(auto effect, new_effect(true, 100.0f));
  auto id = pipeline->insert(0, std::move(effect));
  ASSERT_TRUE(id);
  ASSERT_RESULT_OK_AND_ASSIGN(const EffectKind kind, pipeline->effect_kind_of(*id));
  EXPECT_EQ(kind, EffectKind::kVi);
  ASSERT_RESULT_OK_AND_ASSIGN(const auto dump, pipeline->dump());
  EXPECT_EQ(varn::json::to_json(dump),
            R"([{"attenuation_limit_db":100.0,"enabled":true,"failed":false,"type":"vi"}])");
}

}  // namespace
}  // namespace oru::audio
