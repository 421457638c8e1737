#include "oru/src/audio/vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "oru/src/audio/pipeline/effect_pipeline.h"
#include "oru/src/audio/testing/alloc_counter.h"
#include "varn/base/src/testing/capture_sink.h"
#include "varn/base/src/testing/result_assert.h"

namespace oru::audio {
namespace {

using varn::json::JsonValue;

constexpr SensitivityRange kGate{-40, -50};  // dBFS

// Sample 1 of a block may carry a tag, so that the test can tell blocks
// apart after the delay: tag x 1e-30, far too small to change a vote.
constexpr float kTagScale = 1e-30f;

void set_tag(AudioBlock& block, int tag) {
  if (tag != 0) block.samples()[1] = static_cast<float>(tag) * kTagScale;
}

// A block whose every sample (both channels) is `value`.
AudioBlock constant_block(float value, int tag = 0) {
  AudioBlock block;
  for (float& s : block.samples()) s = value;
  set_tag(block, tag);
  return block;
}

AudioBlock silence(float tag = 0) {
  return constant_block(0, tag);
}

// Full-scale square wave: level 0 dBFS.
AudioBlock square(int tag = 0) {
  AudioBlock block;
  auto samples = block.samples();
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 2) % 96 < 48 ? 1.0f : -1.0f;
  set_tag(block, tag);
  return block;
}

// Block `index` of a vowel-like signal: twelve harmonics of 120 Hz at about
// -20 dBFS, which the network scores as speech.
AudioBlock vowel(size_t index) {
  AudioBlock block;
  auto samples = block.samples();
  for (size_t i = 0; i < kFramesPerBlock; ++i) {
    const double t = static_cast<double>(index * kFramesPerBlock + i) / kSampleRateHz;
    double v = 0;
    for (int k = 1; k <= 12; ++k) v += 0.1 / k * std::sin(2 * std::numbers::pi * 120 * k * t);
    samples[2 * i] = samples[2 * i + 1] = static_cast<float>(v);
  }
  return block;
}

// Runs one call; the released block's tag and silent flag, or none.
struct Released {
  int tag;
  bool silent;
  friend bool operator==(const Released&, const Released&) = default;
};
std::optional<Released> run(VadProcessor& vad, std::optional<AudioBlock> block) {
  BlockSlot slot = std::move(block);
  vad.process(slot);
  if (!slot) return std::nullopt;
  return Released{static_cast<int>(std::lround(slot->samples()[1] / kTagScale)), slot->silent()};
}

TEST(VadProcessorTest, WithoutVotesTheFirstBlockActivatesForGood) {
  VadProcessor vad(VadProcessorConfig{});
  EXPECT_FALSE(vad.active());
  for (int i = 1; i <= 40; ++i) {
    EXPECT_EQ(run(vad, silence(i)), (Released{i, false}));
    EXPECT_TRUE(vad.active());
    EXPECT_EQ(vad.buffer_size(), 0u);
  }
}

// Volume gate only: no delay, each block leaves at once, silent exactly when
// the effect is inactive after it.
TEST(VadProcessorTest, VolumeGateHangoverAndRelease) {
  VadProcessor vad(VadProcessorConfig{std::nullopt, kGate});
  EXPECT_EQ(run(vad, silence(1)), (Released{1, true}));
  EXPECT_FALSE(vad.active());
  EXPECT_EQ(run(vad, square(2)), (Released{2, false}));
  EXPECT_TRUE(vad.active());
  EXPECT_EQ(vad.hold(), kVadHangoverBlocks);

  int tag = 3;
  for (uint32_t i = 1; i <= 15; ++i) {  // 300 ms of hangover
    EXPECT_EQ(run(vad, silence(tag)), (Released{tag, false}));
    EXPECT_EQ(vad.hold(), kVadHangoverBlocks - i);
    ++tag;
  }
  EXPECT_TRUE(vad.active());
  EXPECT_EQ(run(vad, silence(tag)), (Released{tag, true}));  // the 16th silent block
  EXPECT_FALSE(vad.active());
}

TEST(VadProcessorTest, VoiceDuringHangoverRestoresHold) {
  VadProcessor vad(VadProcessorConfig{std::nullopt, kGate});
  run(vad, square());
  for (int i = 0; i < 10; ++i) run(vad, silence());
  EXPECT_EQ(vad.hold(), 5u);
  run(vad, square());
  EXPECT_EQ(vad.hold(), kVadHangoverBlocks);
  for (int i = 0; i < 15; ++i) run(vad, silence());
  EXPECT_TRUE(vad.active());
  run(vad, silence());
  EXPECT_FALSE(vad.active());
}

// A vote compares strictly: a level equal to the threshold is not silence.
TEST(VadProcessorTest, LevelEqualToTheThresholdIsVoice) {
  struct Case {
    SensitivityRange gate;
    bool start_active;
    bool active_after;
  };
  const Case cases[] = {
      {{0, -50}, false, true},        // 0 dBFS against attack 0
      {{0.001f, -50}, false, false},  // just below attack
      {{10, 0}, true, true},          // against release 0 while active
      {{10, 0.001f}, true, true},     // below release: hold counts down
  };
  for (const auto& c : cases) {
    VadProcessor vad(VadProcessorConfig{std::nullopt, c.gate});
    if (c.start_active) {
      vad.set_config(VadProcessorConfig{});
      run(vad, silence());  // no votes: active
      vad.set_config(VadProcessorConfig{std::nullopt, c.gate});
    }
    run(vad, square());
    EXPECT_EQ(vad.active(), c.active_after);
    if (c.start_active) {
      EXPECT_EQ(vad.hold(), c.gate.release_threshold == 0 ? 15u : 14u);
    }
  }
}

TEST(VadProcessorTest, NaNAndDigitalSilenceSitBelowAnyGate) {
  VadProcessor vad(VadProcessorConfig{std::nullopt, SensitivityRange{-700, -700}});
  run(vad, square());
  ASSERT_TRUE(vad.active());
  run(vad, constant_block(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(vad.hold(), 14u);
  run(vad, silence());
  EXPECT_EQ(vad.hold(), 13u);
  run(vad, constant_block(1e-18f));  // -360 dBFS: above the gate
  EXPECT_EQ(vad.hold(), 15u);
}

// With a voice vote an inactive effect keeps two blocks: 40 ms of delay.
TEST(VadProcessorTest, VoiceVoteDelaysByTwoBlocks) {
  VadProcessor vad(VadProcessorConfig{SensitivityRange{}, std::nullopt});
  EXPECT_EQ(run(vad, silence(1)), std::nullopt);
  EXPECT_EQ(run(vad, silence(2)), std::nullopt);
  EXPECT_EQ(run(vad, silence(3)), (Released{1, true}));
  EXPECT_EQ(run(vad, silence(4)), (Released{2, true}));
  EXPECT_EQ(vad.buffer_size(), 2u);
  // An empty slot still releases the front while more than two are queued:
  // here there are not.
  EXPECT_EQ(run(vad, std::nullopt), std::nullopt);
  EXPECT_EQ(vad.buffer_size(), 2u);

  // Thresholds of 0: any probability is voice. The block that activates the
  // effect releases the one from two calls before, marked voice.
  vad.set_config(VadProcessorConfig{SensitivityRange{0, 0}, std::nullopt});
  EXPECT_EQ(run(vad, silence(5)), (Released{3, false}));
  EXPECT_TRUE(vad.active());
  EXPECT_EQ(run(vad, silence(6)), (Released{4, false}));
  EXPECT_EQ(vad.buffer_size(), 2u);  // the delay stays while blocks come
  // Empty slots drain the queue while active.
  EXPECT_EQ(run(vad, std::nullopt), (Released{5, false}));
  EXPECT_EQ(run(vad, std::nullopt), (Released{6, false}));
  EXPECT_EQ(run(vad, std::nullopt), std::nullopt);
}

TEST(VadProcessorTest, SwitchingToTheGateKeepsTheDelay) {
  VadProcessor vad(VadProcessorConfig{SensitivityRange{}, std::nullopt});
  run(vad, silence(1));
  run(vad, silence(2));
  vad.set_config(VadProcessorConfig{std::nullopt, kGate});
  EXPECT_EQ(run(vad, silence(3)), (Released{1, true}));
  EXPECT_EQ(run(vad, square(4)), (Released{2, false}));
  EXPECT_EQ(run(vad, silence(5)), (Released{3, false}));
  EXPECT_EQ(vad.buffer_size(), 2u);
}

TEST(VadProcessorTest, NetworkVotesVoiceOnAVowelAndSilenceAfterIt) {
  VadProcessor vad(VadProcessorConfig{SensitivityRange{}, std::nullopt});
  size_t index = 0;
  while (!vad.active()) {
    run(vad, vowel(index++));
    ASSERT_LT(index, 10u) << "a vowel should activate within 200 ms";
  }
  for (int i = 0; i < 50; ++i) run(vad, vowel(index++));
  EXPECT_TRUE(vad.active());
  EXPECT_EQ(vad.hold(), kVadHangoverBlocks);
  int blocks = 0;
  while (vad.active()) {
    run(vad, silence());
    ASSERT_LT(++blocks, 40);
  }
  // The hangover, plus the few blocks the network takes to let go.
  EXPECT_GE(blocks, 16);
}

// After a vowel and a pause, a block whose first half is digital silence
// and whose second half is vowel: the silent 10 ms frame scores 0 and the
// vowel frame high, and the block votes voice.
TEST(VadProcessorTest, TheVoiceVoteTakesTheHigherOfTheTwoFrames) {
  VadProcessor vad(VadProcessorConfig{SensitivityRange{0.5f, 0.5f}, std::nullopt});
  size_t index = 0;
  for (; index < 20; ++index) run(vad, vowel(index));
  ASSERT_TRUE(vad.active());
  // The network lets go of the vowel over a few blocks; by the sixth its
  // frames score 0.
  for (int k = 0; k < 6; ++k, ++index) run(vad, silence());
  ASSERT_LT(vad.hold(), kVadHangoverBlocks - 2);

  AudioBlock half = vowel(index);
  std::fill_n(half.samples().begin(), kSamplesPerBlock / 2, 0.0f);
  run(vad, std::move(half));
  EXPECT_EQ(vad.hold(), kVadHangoverBlocks);
}

TEST(VadProcessorTest, DumpsItsSettingsAndQueue) {
  VadProcessor vad(VadProcessorConfig{SensitivityRange{}, std::nullopt});
  run(vad, silence());
  const JsonValue expected = JsonValue::object({
      {"type", JsonValue::string("vad")},
      {"voice_activity", JsonValue::object({{"attack_threshold", JsonValue::number(0.9f)},
                                            {"release_threshold", JsonValue::number(0.8f)}})},
      {"volume_gate", JsonValue::null()},
      {"buffer_size", JsonValue::uint(1)},
  });
  EXPECT_EQ(vad.config(), expected);
  EXPECT_EQ(*vad.config().find("voice_activity")->find("attack_threshold")->as_float(),
            0.8999999761581421);

  vad.set_config(VadProcessorConfig{std::nullopt, SensitivityRange{-40, std::nanf("")}});
  const JsonValue gate = JsonValue::object(
      {{"attack_threshold", JsonValue::number(-40)}, {"release_threshold", JsonValue::null()}});
  EXPECT_EQ(*vad.config().find("volume_gate"), gate);
  EXPECT_TRUE(vad.config().find("voice_activity")->is_null());
}

TEST(VadProcessorTest, ReachableByIdInAPipeline) {
  auto pipeline = EffectPipeline::create();
  const auto id = pipeline->insert(0, std::make_unique<VadProcessor>(VadProcessorConfig{}));
  ASSERT_TRUE(id);
  ASSERT_RESULT_OK_AND_ASSIGN(const EffectKind kind, pipeline->effect_kind_of(*id));
  EXPECT_EQ(kind, EffectKind::kVad);
  const VadProcessorConfig gate{std::nullopt, kGate};
  ASSERT_TRUE(
      pipeline->with_effect<VadProcessor>(*id, [&](VadProcessor& vad) { vad.set_config(gate); }));
  auto out = pipeline->process_block(silence());
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE((*out)->silent());
  // The dump lists the keys in byte order.
  const auto dump = pipeline->dump();
  ASSERT_TRUE(dump);
  std::vector<std::string> keys;
  for (const auto& member : *(*dump->as_array())[0].as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"buffer_size", "type", "voice_activity", "volume_gate"}));
}

// Thresholds a vote cannot reach, or that it always passes, are warned of
// once per config that brings them (at creation and at each set_config),
// and taken as given.
TEST(VadProcessorTest, ThresholdsOutOfRangeAreWarnedOfOnceAndTaken) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::string voice = "WARN kavo_voice audio.vad_threshold_out_of_range vote=voice_activity ";
  const std::string gate = "WARN kavo_voice audio.vad_threshold_out_of_range vote=volume_gate ";
  const std::string level_range = " range=-758.5956..6.0206003";
  struct Case {
    VadProcessorConfig config;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{SensitivityRange{}, kGate}, {}},
      {{SensitivityRange{1, 0}, SensitivityRange{-758.5f, 6}}, {}},
      {{SensitivityRange{2, 2}, std::nullopt},
       {voice + "threshold=attack_threshold value=2 range=0..1",
        voice + "threshold=release_threshold value=2 range=0..1"}},
      {{SensitivityRange{kNaN, -0.1f}, std::nullopt},
       {voice + "threshold=attack_threshold value=nan range=0..1",
        voice + "threshold=release_threshold value=-0.1 range=0..1"}},
      {{std::nullopt, SensitivityRange{10, -800}},
       {gate + "threshold=attack_threshold value=10" + level_range,
        gate + "threshold=release_threshold value=-800" + level_range}},
  };
  auto capture = std::make_shared<varn::testing::CaptureSink>();
  varn::log::set_sink(capture, varn::log::Level::kWarn);
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.config));
    const size_t before = capture->lines().size();
    VadProcessor vad(c.config);
    vad.set_config(c.config);
    const std::vector<std::string> lines = capture->lines();
    std::vector<std::string> expected = c.warnings;
    expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), expected);
  }
  varn::log::set_sink(nullptr, varn::log::Level::kWarn);

  // Taken as given: a voice vote above 1 says silence to a vowel for good.
  VadProcessor vad(VadProcessorConfig{SensitivityRange{2, 2}, std::nullopt});
  for (size_t i = 0; i < 25; ++i) run(vad, vowel(i));
  EXPECT_FALSE(vad.active());
}

TEST(VadProcessorTest, SteadyStateAllocatesNothing) {
  VadProcessor vad(VadProcessorConfig{SensitivityRange{}, kGate});
  for (size_t i = 0; i < 20; ++i) run(vad, vowel(i));
  const size_t before = testing::allocation_count();
  for (size_t i = 20; i < 70; ++i) run(vad, vowel(i));
  EXPECT_EQ(testing::allocation_count(), before);
}

}  // namespace
}  // namespace oru::audio
