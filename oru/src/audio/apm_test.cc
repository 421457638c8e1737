/*
 * Drives ApmEffect two ways: on scripted modules, which reveal call counts, delays and which
 * halves of a block were overwritten, and on real modules made by create, for the dump, rate
 * checks, echo removal and allocation. A ramp block and two matchers let each half be classified
 * as untouched input or as module output.
 */
#include "oru/src/audio/apm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "apm_binding/testing/scripted_module.h"
#include "apm_binding/testing/signals.h"
#include "oru/src/audio/pipeline/effect_pipeline.h"
#include "oru/src/audio/testing/alloc_counter.h"
#include "varn/base/src/json/writer.h"
#include "varn/base/src/testing/result_assert.h"

namespace oru::audio {
namespace {

using apm_binding::ApmConfig;
using apm_binding::to_option_word;
using apm_binding::testing::scripted_handle;
using apm_binding::testing::ScriptedModule;

constexpr size_t kHalf = apm_binding::kFrameSamples;

AudioBlock ramp_block() {
  AudioBlock block;
  auto samples = block.samples();
  // Sample i is i/4096; the first sample of each half already differs from the module's written
  // value, so a half can match at most one of the two checks below.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 4096;
  return block;
}

// An effect on a real module, at a rate create takes.
std::unique_ptr<ApmEffect> made_effect(uint32_t playback_sample_rate_hz, bool playback_stereo,
                                       apm_binding::ApmOptionWord word) {
  auto made = ApmEffect::create(playback_sample_rate_hz, playback_stereo, word);
  // A failed create is reported and turned into nullptr, since a helper that returns a value
  // cannot use ASSERT.
  EXPECT_TRUE(made);
  return made ? std::move(*made) : nullptr;
}

bool half_is_input(std::span<const float> half, size_t offset) {
  for (size_t i = 0; i < half.size(); ++i) {
    // offset is where the half starts in the block, so the second half is checked against ramp
    // values from kHalf on.
    if (half[i] != static_cast<float>(offset + i) / 4096) return false;
  }
  return true;
}

bool half_is_module_output(std::span<const float> half) {
  for (size_t i = 0; i < half.size(); ++i) {
    // Interleaved: even positions are left, odd positions right, and position i holds frame i / 2.
    if (half[i] != ScriptedModule::written(i % 2, i / 2)) return false;
  }
  return true;
}

TEST(ApmEffectTest, CaptureHalfThatFailsKeepsItsSamplesWhileTheOtherIsProcessed) {
  struct Case {
    std::deque<int> statuses;
    bool first_processed;
    bool second_processed;
  };
  // Statuses answer the first half, then the second; any non-zero status, negative or positive,
  // leaves that half as input.
  const Case cases[] = {
      {{0, 0}, true, true},
      {{-13, 0}, false, true},  // the module's warning fails a half as well
      {{0, -8}, true, false},
      {{-1, 5}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(c.statuses.begin(), c.statuses.end())));
    auto scripted = scripted_handle();
    scripted.module->statuses = c.statuses;
    ApmEffect effect(std::move(scripted.handle), 48000, true, to_option_word({}));
    BlockSlot slot = ramp_block();
    effect.process(slot);
    ASSERT_TRUE(slot);
    // Both halves reach the module even when the first one fails.
    EXPECT_EQ(scripted.module->capture_calls, 2);
    const auto samples = slot->samples();
    EXPECT_EQ(half_is_module_output(samples.first(kHalf)), c.first_processed);
    EXPECT_EQ(half_is_input(samples.first(kHalf), 0), !c.first_processed);
    EXPECT_EQ(half_is_module_output(samples.last(kHalf)), c.second_processed);
    EXPECT_EQ(half_is_input(samples.last(kHalf), kHalf), !c.second_processed);
  }
}

TEST(ApmEffectTest, EmptySlotIsLeftAlone) {
  auto scripted = scripted_handle();
  ApmEffect effect(std::move(scripted.handle), 48000, true, to_option_word({}));
  BlockSlot slot;
  effect.process(slot);
  EXPECT_FALSE(slot);
  EXPECT_EQ(scripted.module->capture_calls, 0);
}

// Each feed sets the delay first, also when it renders nothing; playback
// short of a block waits for the next feed.
TEST(ApmEffectTest, PlaybackSetsTheDelayAndRendersWholeBlocks) {
  struct Feed {
    uint64_t delay_ms;
    size_t samples;
    int delay_set;
    int render_calls;  // in total so far
  };
  // 100 and then kSamplesPerBlock - 101 samples leave the resampler one short of a block; the
  // single sample completes it (two render calls, one per half); 2^31 ms and the maximum both set
  // 0; two blocks and 5 samples add four calls and leave 5 samples waiting.
  const Feed feeds[] = {
      {30, 100, 30, 0},
      {1500, kSamplesPerBlock - 101, 1500, 0},
      {(uint64_t{1} << 31) - 1, 1, 2'147'483'647, 2},
      {uint64_t{1} << 31, 0, 0, 2},
      {std::numeric_limits<uint64_t>::max(), 2 * kSamplesPerBlock + 5, 0, 6},
  };
  auto scripted = scripted_handle();
  ApmEffect effect(std::move(scripted.handle), 48000, true, to_option_word({}));
  std::vector<int> delays;
  for (const auto& feed : feeds) {
    SCOPED_TRACE(feed.delay_ms);
    const std::vector<float> samples(feed.samples, 0.25f);
    effect.feed_playback(feed.delay_ms, samples);
    delays.push_back(feed.delay_set);
    // The whole list is compared, so a feed that skipped setting the delay, or set it twice, would
    // show.
    EXPECT_EQ(scripted.module->delays, delays);
    EXPECT_EQ(scripted.module->render_calls, feed.render_calls);
  }
  // Playback never runs the capture path.
  EXPECT_EQ(scripted.module->capture_calls, 0);
}

TEST(ApmEffectTest, DumpShowsTheWordLastAppliedAndThePlaybackFormat) {
  using apm_binding::GainControllerVersion;
  using apm_binding::NoiseSuppressionLevel;
  auto pipeline = EffectPipeline::create();
  auto id = pipeline->insert(
      0, made_effect(16000, false,
                     to_option_word({.noise_suppression_level = NoiseSuppressionLevel::kLow})));
  ASSERT_TRUE(id);
  ASSERT_TRUE(pipeline->with_effect<ApmEffect>(*id, [](ApmEffect& effect) {
    effect.set_config(to_option_word({.high_pass_filter_enabled = true,
                                      .echo_canceller_enabled = true,
                                      .gain_controller_version = GainControllerVersion::kV1}));
  }));
  auto dump = pipeline->dump();
  ASSERT_TRUE(dump);
  // noise_suppression_level is null because set_config replaces the whole word rather than
  // merging, while the rate and layout stay those given to create.
  EXPECT_EQ(varn::json::to_json(*dump),
            R"([{"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":true,)"
            R"("gain_controller_version":"V1","high_pass_filter_enabled":true,)"
            R"("noise_suppression_level":null,"pre_amplifier_enabled":false,)"
            R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null},)"
            R"("sample_rate":16000,"stereo":false,"type":"apm"}])");
}

// Far-end speech played back and heard again 40 ms later at half its level:
// the playback is fed as it plays, 20 ms at a time, the capture runs through
// the pipeline. Returns how far the echo's level is brought down over the
// last 2 s of 5.
double echo_reduction_db(bool echo_canceller_enabled) {
  // 5 s of stereo speech at -20 dBFS and its echo 40 ms later at half amplitude, about 6 dB down.
  const auto far = apm_binding::testing::speech_like(-20, 5);
  const auto echo = apm_binding::testing::delayed(far, 40, 0.5);
  auto pipeline = EffectPipeline::create();
  const auto id = pipeline->insert(
      0,
      made_effect(48000, true, to_option_word({.echo_canceller_enabled = echo_canceller_enabled})));
  if (!id) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(id);
    return 0;
  }
  std::vector<float> out;
  // 5 s is 250 whole blocks; each step feeds the playback block before processing the capture
  // block at the same position, so the render side is never behind.
  for (size_t at = 0; at + kSamplesPerBlock <= far.size(); at += kSamplesPerBlock) {
    const auto playback = std::span(far).subspan(at, kSamplesPerBlock);
    EXPECT_TRUE(pipeline->with_effect<ApmEffect>(
        *id, [&](ApmEffect& effect) { effect.feed_playback(40, playback); }));
    AudioBlock block;
    std::ranges::copy(std::span(echo).subspan(at, kSamplesPerBlock), block.samples().begin());
    auto processed = pipeline->process_block(std::move(block));
    // Fails on an error and on an empty result alike.
    if (!processed || !*processed) {
      ADD_FAILURE() << "no block: " << varn::testing::error_text_of(processed);
      return 0;
    }
    out.insert(out.end(), (*processed)->samples().begin(), (*processed)->samples().end());
  }
  // 2 s of interleaved stereo: 2 * 2 * kSampleRateHz samples.
  const size_t tail = 2 * 2 * kSampleRateHz;
  // The input echo level minus the output level over the same span; a positive result means the
  // effect made the echo quieter.
  return apm_binding::testing::rms_dbfs(std::span(echo).first(out.size()).last(tail)) -
         apm_binding::testing::rms_dbfs(std::span(out).last(tail));
}

TEST(ApmEffectTest, EchoOfThePlaybackIsRemovedOnlyWithTheEchoCanceller) {
  EXPECT_GE(echo_reduction_db(true), 20);
  // Without the canceller the level must stay within 1 dB either way.
  EXPECT_LT(std::abs(echo_reduction_db(false)), 1);
}

// The playback rate is checked where the effect is made: a rate no
// converter takes would leave the echo canceller without a render side.
TEST(ApmEffectTest, CreateRefusesPlaybackRatesNoConverterTakes) {
  // Both bounds, 188 Hz and 12288000 Hz, are accepted; one past either is refused with the
  // converter's message.
  const struct {
    uint32_t rate_hz;
    const char* error;  // null: made
  } cases[] = {
      {187, "sample rate 187 Hz is out of range (188 to 12288000 Hz)"},
      {188, nullptr},
      {48000, nullptr},
      {12'288'000, nullptr},
      {12'288'001, "sample rate 12288001 Hz is out of range (188 to 12288000 Hz)"},
  };
  for (const auto& [rate_hz, error] : cases) {
    SCOPED_TRACE(rate_hz);
    auto made = ApmEffect::create(rate_hz, true, to_option_word({}));
    if (error == nullptr) {
      ASSERT_TRUE(made);
      const auto config = (*made)->config();
      // The dump reports the playback rate exactly as it was given.
      EXPECT_EQ(*config.find("sample_rate")->as_uint(), rate_hz);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(to_string(made.error()), error);
    }
  }
}

TEST(ApmEffectTest, SteadyCaptureAndPlaybackAllocateNothing) {
  using apm_binding::GainControllerVersion;
  using apm_binding::NoiseSuppressionLevel;
  auto made =
      ApmEffect::create(16000, false,
                        to_option_word({.high_pass_filter_enabled = true,
                                        .echo_canceller_enabled = true,
                                        .gain_controller_version = GainControllerVersion::kV2,
                                        .noise_suppression_level = NoiseSuppressionLevel::kHigh}));
  ASSERT_TRUE(made);
  ApmEffect& effect = **made;
  const std::vector<float> playback(320, 0.1f);  // 20 ms at 16 kHz mono
  BlockSlot slot = ramp_block();
  // Ten warm-up rounds let every buffer reach its working size before counting starts.
  for (int k = 0; k < 10; ++k) {
    effect.feed_playback(20, playback);
    effect.process(slot);
  }
  const size_t before = testing::allocation_count();
  // The same slot is processed in place each round, so no new block is made per round.
  for (int k = 0; k < 50; ++k) {
    effect.feed_playback(20, playback);
    effect.process(slot);
  }
  EXPECT_EQ(testing::allocation_count(), before);
}

}  // namespace
}  // namespace oru::audio
