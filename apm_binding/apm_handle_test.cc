/*
 * Tests ApmHandle in two ways. Against a real module, it measures levels in dBFS and compares each
 * effect with the all-off output of the same signal over its last, settled seconds. Against a
 * scripted module, it checks the binding itself: splitting and rejoining channels, refusing bad
 * lengths, leaving samples untouched on failure, and converting delays. Each scripted test runs
 * once per side through the SideCase table.
 */
#include "apm_binding/apm_handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "apm_binding/testing/scripted_module.h"
#include "apm_binding/testing/signals.h"

namespace apm_binding {
namespace {

using namespace apm_binding::testing;

std::unique_ptr<ApmHandle> create(const ApmConfig& config) {
  return ApmHandle::create(to_option_word(config));
}

// Runs the capture side over `signal` frame by frame.
std::vector<float> capture(ApmHandle& apm, std::vector<float> signal) {
  // Processes whole frames of a copy in place and returns that copy; a trailing part shorter than
  // 960 samples is left unprocessed.
  for (size_t at = 0; at + kFrameSamples <= signal.size(); at += kFrameSamples) {
    EXPECT_TRUE(apm.process_capture(std::span(signal).subspan(at, kFrameSamples)));
  }
  return signal;
}

// The last `seconds` of a signal, after the processing has settled.
std::span<const float> last(const std::vector<float>& signal, double seconds) {
  // Counts two samples per stereo frame, so 1 s is 96000 samples.
  const size_t count = 2 * static_cast<size_t>(seconds * kSampleRateHz);
  return std::span(signal).last(count);
}

// With every feature off the module still filters and delays a little, so
// each effect is measured against the module's output with all off.
double level_all_off(const std::vector<float>& signal, double settle_seconds) {
  const auto off = create({});
  const auto out = capture(*off, signal);
  // Measures over the signal's duration in seconds minus the settling time; for example, 4 s of
  // noise with 2 s to settle measures the last 2 s.
  return rms_dbfs(last(out, signal.size() / 2.0 / kSampleRateHz - settle_seconds));
}

TEST(ApmHandleTest, HighPassFilterSetOnARunningModuleCutsLowTonesOnly) {
  struct Case {
    double frequency_hz;
    double min_cut_db;
    double max_cut_db;
  };
  const Case cases[] = {{30, 15, 100}, {1000, -1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frequency_hz);
    const auto tone = sine(c.frequency_hz, -20, 2);
    const auto apm = create({});
    // Feeds half a second of the tone with everything off first, so the filter gets switched on in
    // a module that already holds state.
    capture(*apm, sine(c.frequency_hz, -20, 0.5));
    apm->set_config(to_option_word({.high_pass_filter_enabled = true}));
    const auto out = capture(*apm, tone);
    // A positive cut means the output is quieter than the all-off module's; 30 Hz must drop by at
    // least 15 dB, and 1 kHz must stay within 1 dB.
    const double cut = level_all_off(tone, 1) - rms_dbfs(last(out, 1));
    EXPECT_GE(cut, c.min_cut_db);
    EXPECT_LE(cut, c.max_cut_db);
  }
}

TEST(ApmHandleTest, NoiseSuppressionReducesWhiteNoiseByTheLevelsAmount) {
  using N = NoiseSuppressionLevel;
  struct Case {
    N level;
    double amount_db;
  };
  const Case cases[] = {{N::kLow, 6}, {N::kModerate, 12}, {N::kHigh, 18}, {N::kVeryHigh, 21}};
  const auto noise = white_noise(-30, 4, 7);
  const double reference = level_all_off(noise, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const auto apm = create({.noise_suppression_level = c.level});
    const double cut = reference - rms_dbfs(last(capture(*apm, noise), 2));
    // Allows ±3 dB around each level's amount; for example, High passes with anywhere from 15 to
    // 21 dB.
    EXPECT_GE(cut, c.amount_db - 3);
    EXPECT_LE(cut, c.amount_db + 3);
  }
}

TEST(ApmHandleTest, GainControllersRaiseQuietSpeech) {
  using G = GainControllerVersion;
  struct Case {
    G version;
    double min_gain_db;
  };
  // The first controller aims at a level well below the second's.
  const Case cases[] = {{G::kV2, 10}, {G::kV1, 3}};
  const auto speech = speech_like(-40, 3);
  const double reference = level_all_off(speech, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    const auto apm = create({.gain_controller_version = c.version});
    // The gain is the settled output level above the all-off reference; it must be at least 10 dB
    // for V2 and 3 dB for V1 on speech at -40 dBFS.
    EXPECT_GE(rms_dbfs(last(capture(*apm, speech), 1)) - reference, c.min_gain_db);
  }
}

// Far-end speech played back and picked up again 40 ms later at half its
// level, with the playback fed to the render side as it happens.
double echo_reduction_db(bool echo_canceller_enabled, const std::vector<float>& far) {
  const auto apm = create({.echo_canceller_enabled = echo_canceller_enabled});
  const auto echo = delayed(far, 40, 0.5);
  auto out = echo;
  auto render = far;
  // For each frame, the delay is set first, then the playback frame goes in before the capture
  // frame that holds its echo, so the canceller has already seen the playback.
  for (size_t at = 0; at + kFrameSamples <= far.size(); at += kFrameSamples) {
    apm->set_stream_delay(0, 40'000'000);
    EXPECT_TRUE(apm->process_render(std::span(render).subspan(at, kFrameSamples)));
    EXPECT_TRUE(apm->process_capture(std::span(out).subspan(at, kFrameSamples)));
  }
  // Positive when the output is quieter than the raw echo over the last 2 s.
  return rms_dbfs(last(echo, 2)) - rms_dbfs(last(out, 2));
}

TEST(ApmHandleTest, EchoCancellerRemovesAnEchoOfThePlayback) {
  const auto far = speech_like(-20, 5);
  const double on = echo_reduction_db(true, far);
  const double off = echo_reduction_db(false, far);
  // Requires at least 20 dB with the canceller and less than 1 dB either way without it, so the
  // reduction must come from the canceller and not from the rest of the pipeline.
  EXPECT_GE(on, 20);
  EXPECT_LT(std::abs(off), 1);
}

// Describes a side as a member-function pointer to its process method plus a member pointer to the
// scripted module's call counter for that side.
struct SideCase {
  const char* name;
  varn::Result<void, ApmError> (ApmHandle::*process)(std::span<float>);
  int ScriptedModule::*calls;
};
const SideCase kSides[] = {
    {"capture", &ApmHandle::process_capture, &ScriptedModule::capture_calls},
    {"render", &ApmHandle::process_render, &ScriptedModule::render_calls},
};

std::vector<float> ramp(size_t count) {
  std::vector<float> samples(count);
  // Each sample is distinct and exact in float, at most 959/4096, so a swapped channel or a
  // shifted index shows up as a mismatch.
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i) / 4096;
  return samples;
}

TEST(ApmHandleTest, ModuleGetsChannelsApartAndItsOutputComesBackInterleaved) {
  for (const auto& side : kSides) {
    SCOPED_TRACE(side.name);
    auto s = scripted_handle();
    const auto input = ramp(kFrameSamples);
    auto samples = input;
    ASSERT_TRUE(((*s.handle).*side.process)(samples));
    EXPECT_EQ(s.module.get()->*side.calls, 1);
    for (size_t i = 0; i < kFrameFrames; ++i) {
      // The left channel gets the even samples and the right the odd ones; the output must be the
      // scripted module's written values, put back in the same pattern.
      ASSERT_EQ(s.module->given_left[i], input[2 * i]) << i;
      ASSERT_EQ(s.module->given_right[i], input[2 * i + 1]) << i;
      ASSERT_EQ(samples[2 * i], ScriptedModule::written(0, i)) << i;
      ASSERT_EQ(samples[2 * i + 1], ScriptedModule::written(1, i)) << i;
    }
  }
}

TEST(ApmHandleTest, FailingFrameKeepsItsExactSamples) {
  struct Case {
    int status;
    ApmError error;
  };
  const Case cases[] = {
      {-1, ApmError::kUnspecified},
      {-8, ApmError::kBadDataLength},
      {-11, ApmError::kStreamParameterNotSet},
      {-13, ApmError::kBadStreamParameter},
      {-14, ApmError::kUnspecified},
      {-1000, ApmError::kUnspecified},
      {1, ApmError::kUnspecified},
  };
  for (const auto& side : kSides) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(side.name) + " " + std::to_string(c.status));
      auto s = scripted_handle();
      // Scripts just this status for the one call; -1, -14, -1000 and 1 all map to kUnspecified.
      s.module->statuses = {c.status};
      const auto input = ramp(kFrameSamples);
      auto samples = input;
      const auto result = ((*s.handle).*side.process)(samples);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      // Exact equality holds because the binding writes back only after a zero status.
      EXPECT_EQ(samples, input);
    }
  }
}

TEST(ApmHandleTest, FrameOfAnotherLengthIsRefusedUntouched) {
  for (const auto& side : kSides) {
    // Tries an empty frame, one sample short, one sample over and two whole frames; none of them
    // may reach the module.
    for (const size_t size : {size_t{0}, kFrameSamples - 1, kFrameSamples + 1, 2 * kFrameSamples}) {
      SCOPED_TRACE(std::string(side.name) + " " + std::to_string(size));
      auto s = scripted_handle();
      const auto input = ramp(size);
      auto samples = input;
      const auto result = ((*s.handle).*side.process)(samples);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ApmError::kBadDataLength);
      EXPECT_EQ(samples, input);
      EXPECT_EQ(s.module.get()->*side.calls, 0);
    }
  }
}

TEST(ApmHandleTest, StreamDelayInMillisecondsWithTooLargeDelaysAsZero) {
  struct Case {
    uint64_t seconds;
    uint32_t nanoseconds;
    int delay_ms;
  };
  // 4'294'967'295 ns is 4294 ms, more than a second, and is still added in. 2'147'483 s plus
  // 647'999'999 ns is 2'147'483'647 ms, the largest int, while one more millisecond reaches 2^31
  // and becomes 0.
  const Case cases[] = {
      {0, 0, 0},
      {0, 40'000'000, 40},
      {1, 999'999'999, 1999},
      {0, 4'294'967'295, 4294},
      {2'147'483, 647'999'999, 2'147'483'647},
      {2'147'483, 648'000'000, 0},  // 2^31 ms
      {2'147'484, 0, 0},
      {uint64_t{1} << 31, 0, 0},
      {UINT64_MAX / 1000 + 1, 0, 0},  // the product would wrap to a small value
      {UINT64_MAX, 999'999'999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.nanoseconds) + " ns");
    auto s = scripted_handle();
    s.handle->set_stream_delay(c.seconds, c.nanoseconds);
    // Exactly one delay must reach the module for each call.
    EXPECT_EQ(s.module->delays, std::vector<int>{c.delay_ms});
  }
}

TEST(ApmErrorTest, StatusesMapToTheirTexts) {
  struct Case {
    int status;
    std::string_view text;
    std::string_view debug;
  };
  const Case cases[] = {
      {-1, "The given chunk size is not valid", "Unspecified"},
      {-2, "Creation failed", "CreationFailed"},
      {-8, "The data length is invalid", "BadDataLength"},
      {-13, "The given stream parameter is invalid", "BadStreamParameter"},
      {-14, "The given chunk size is not valid", "Unspecified"},
      {7, "The given chunk size is not valid", "Unspecified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Positive 7 and -14 fall outside -1..-13, so they show kUnspecified's chunk-size text.
    const auto error = apm_error_from_status(c.status);
    EXPECT_EQ(to_string(error), c.text);
    EXPECT_EQ(debug_name(error), c.debug);
  }
  EXPECT_EQ(to_string(ApmError::kNoError), "Ok");
}

}  // namespace
}  // namespace apm_binding
