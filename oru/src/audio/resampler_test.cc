/*
 * Tests IngressResampler, EgressResampler and check_sample_rate at the edges of the audio path.
 * Small helpers build ramps and fixed blocks and push input in cycled piece sizes. FakeSource
 * stands in for the effects as a queue of blocks, where an empty entry is a block held back. The
 * tests feed the same stream cut in different ways and compare the results, and they trace exact
 * sample positions through held rests. They also check error texts, measure a round trip's
 * signal-to-noise ratio, and count allocations once conversion is steady.
 */
#include "oru/src/audio/resampler.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "oru/src/audio/testing/alloc_counter.h"
#include "oru/src/audio/testing/tone.h"

namespace oru::audio {
namespace {

// Each sample is 1e-4 above the one before, so every sample is distinct and a lost, doubled or
// swapped one shows up; ramp(3, 0.1f) gives 0.1, 0.1001, 0.1002.
std::vector<float> ramp(size_t n, float start = 0.0f) {
  std::vector<float> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = start + static_cast<float>(k) * 1e-4f;
  return out;
}

// Pushes `samples` in pieces of the given sizes (cycled), collecting every
// block's samples.
std::vector<float> push_in_pieces(IngressResampler& ingress, std::span<const float> samples,
                                  std::span<const size_t> pieces) {
  std::vector<float> out;
  size_t at = 0;
  // Piece sizes are cycled with k, and the last piece is cut to what remains: 10 samples with
  // pieces {7} go in as 7 and then 3.
  for (size_t k = 0; at < samples.size(); ++k) {
    const size_t n = std::min(pieces[k % pieces.size()], samples.size() - at);
    auto input = samples.subspan(at, n);
    // push advances `input` itself, so this loop drains every block that the piece completes
    // before moving on to the next piece.
    while (auto block = ingress.push(input)) {
      out.insert(out.end(), block->samples().begin(), block->samples().end());
    }
    // Each piece must be used up entirely, because whatever does not complete a block is kept
    // inside the resampler, not left in `input`.
    EXPECT_TRUE(input.empty());
    at += n;
  }
  return out;
}

// A source of prepared blocks that counts its calls; a missing entry
// stands for a block the effects hold back.
struct FakeSource {
  std::deque<std::optional<AudioBlock>> blocks;
  int calls = 0;

  Result<std::optional<AudioBlock>, AudioError> operator()() {
    ++calls;
    // An empty queue yields a default block rather than nothing, so pulls that need more than the
    // prepared blocks keep going instead of counting towards the held-back limit.
    if (blocks.empty()) return std::optional<AudioBlock>(AudioBlock());
    auto next = std::move(blocks.front());
    blocks.pop_front();
    return next;
  }
};

// Same 1e-4 step as ramp over all kSamplesPerBlock samples. The silent flag is set explicitly so a
// test can follow which block's flag reaches pull's result.
AudioBlock block_of(float first, bool silent = false) {
  AudioBlock block;
  for (size_t k = 0; k < kSamplesPerBlock; ++k) block.samples()[k] = first + k * 1e-4f;
  block.set_silent(silent);
  return block;
}

TEST(IngressResamplerTest, At48kHzBlocksAreTheInputOnceComplete) {
  struct Case {
    bool stereo;
    size_t samples;
    int blocks;
  };
  const Case cases[] = {
      {true, 1920, 1}, {true, 1919, 0}, {true, 3 * 1920, 3}, {false, 960, 1}, {false, 959, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stereo " << c.stereo << " samples " << c.samples);
    IngressResampler ingress(48000, c.stereo);
    const auto samples = ramp(c.samples, 0.1f);
    std::span<const float> input = samples;
    int blocks = 0;
    while (auto block = ingress.push(input)) {
      for (size_t k = 0; k < kFramesPerBlock; ++k) {
        if (c.stereo) {
          ASSERT_EQ(block->samples()[2 * k], samples[blocks * 1920 + 2 * k]);
          ASSERT_EQ(block->samples()[2 * k + 1], samples[blocks * 1920 + 2 * k + 1]);
        } else {
          // A mono sample goes to both channels scaled by about 1/sqrt(2).
          ASSERT_EQ(block->samples()[2 * k], samples[k] * 0.70710677f);
          ASSERT_EQ(block->samples()[2 * k + 1], samples[k] * 0.70710677f);
        }
        EXPECT_FALSE(block->silent());
      }
      ++blocks;
    }
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_TRUE(input.empty());
  }
}

TEST(IngressResamplerTest, OneMoreSampleCompletesTheBlock) {
  IngressResampler ingress(48000, true);
  const auto samples = ramp(1920);
  // 1919 samples lack the last right sample, so the block can only complete on the next push.
  std::span<const float> first = std::span(samples).first(1919);
  EXPECT_FALSE(ingress.push(first));
  std::span<const float> last = std::span(samples).last(1);
  auto block = ingress.push(last);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->samples()[1919], samples[1919]);
}

// However the caller cuts its audio, the same blocks come out: nothing is
// lost or reordered between pushes, also when a stereo frame is split.
TEST(IngressResamplerTest, BlocksDoNotDependOnHowTheInputIsCut) {
  struct Case {
    uint32_t rate;
    bool stereo;
  };
  const Case cases[] = {{16000, false}, {44100, true}, {8000, true}, {48000, true}};
  // These sizes cut stereo frames in half repeatedly. Their sum, 507, is odd, so where the frames
  // fall shifts from one cycle to the next.
  const size_t odd_pieces[] = {1, 7, 333, 2, 161, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz stereo " << c.stereo);
    const size_t channels = c.stereo ? 2 : 1;
    // Distinct channels, so that a swap would show.
    auto samples = testing::sine(440, c.rate, c.rate / 5, channels, 0.5f);
    // In stereo this scales every right sample by -0.25. In mono the step is 1, so every sample
    // after the first is scaled.
    for (size_t k = 1; k < samples.size(); k += channels) samples[k] *= -0.25f;

    IngressResampler whole(c.rate, c.stereo);
    // The whole stream pushed as one piece is the reference that the cut stream must reproduce
    // sample for sample.
    const size_t all[] = {samples.size()};
    const auto expected = push_in_pieces(whole, samples, all);
    IngressResampler cut(c.rate, c.stereo);
    const auto actual = push_in_pieces(cut, samples, odd_pieces);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < actual.size(); ++k) ASSERT_EQ(actual[k], expected[k]) << k;
  }
}

// libsamplerate takes in far more than one block's worth per call; all of
// it comes out in the same push loop instead of lagging behind for good.
TEST(IngressResamplerTest, ALargePushComesOutWithinTheSameLoop) {
  IngressResampler ingress(16000, false);
  const auto second = testing::sine(440, 16000, 16000, 1, 0.5f);
  std::span<const float> input = second;
  int blocks = 0;
  while (ingress.push(input)) ++blocks;
  // 16000 samples at 16 kHz are 1 s, which is 48000 frames or 50 blocks at 48 kHz.
  EXPECT_GE(blocks, 49);  // 50 blocks less the converter's delay
  // 320 samples at 16 kHz are 20 ms, exactly one block's worth. Getting exactly one block shows
  // that the large push left no lasting backlog.
  const auto next = testing::sine(440, 16000, 320, 1, 0.5f);
  input = next;
  blocks = 0;
  while (ingress.push(input)) ++blocks;
  EXPECT_EQ(blocks, 1);
}

TEST(IngressResamplerTest, RatesLibsamplerateRefusesYieldNothingAndRaiseNothing) {
  // Both rates are below kMinSampleRateHz. The resampler is still made, but push yields no block
  // and leaves `input` untouched.
  for (uint32_t rate : {0u, 100u}) {
    IngressResampler ingress(rate, false);
    const auto samples = ramp(10000);
    std::span<const float> input = samples;
    EXPECT_FALSE(ingress.push(input)) << rate;
    EXPECT_EQ(input.size(), samples.size());
  }
}

// The accepted range is libsamplerate's own: a rate check_sample_rate takes
// converts both ways, one it refuses converts neither way.
TEST(SampleRateRangeTest, AcceptedRatesAreExactlyThoseLibsamplerateConverts) {
  const struct {
    uint32_t rate;
    bool accepted;
  } cases[] = {
      {0, false},    {100, false},       {187, false},        {188, true},         {8000, true},
      {48000, true}, {12'288'000, true}, {12'288'001, false}, {UINT32_MAX, false},
  };
  for (const auto& c : cases) {
    auto checked = check_sample_rate(c.rate);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.rate;
    if (!checked) {
      EXPECT_EQ(to_string(checked.error()), "sample rate " + std::to_string(c.rate) +
                                                " Hz is out of range (188 to 12288000 Hz)");
    }

    IngressResampler ingress(c.rate, false);
    const auto samples = ramp(20000);
    std::span<const float> input = samples;
    ingress.push(input);
    // An accepted rate must use some input, and a refused one must use none.
    EXPECT_EQ(input.size() < samples.size(), c.accepted) << "ingress at " << c.rate;

    EgressResampler egress(c.rate, false);
    FakeSource source;
    // A single mono sample. For accepted rates FakeSource's endless default blocks let the pull
    // finish, so only the converter can fail it.
    std::vector<float> out(1);
    EXPECT_EQ(static_cast<bool>(egress.pull(out, source)), c.accepted) << "egress at " << c.rate;
  }
}

TEST(EgressResamplerTest, MonoAt48kHzMixesBothChannels) {
  EgressResampler egress(48000, false);
  FakeSource source;
  AudioBlock block;
  for (size_t k = 0; k < kFramesPerBlock; ++k) {
    block.samples()[2 * k] = 0.3f;
    block.samples()[2 * k + 1] = 0.3f;
  }
  source.blocks.push_back(std::move(block));
  std::vector<float> out(960);
  ASSERT_TRUE(egress.pull(out, source));
  // Each channel is scaled by about sqrt(2) and the two are averaged, so 0.3 on both channels
  // comes out as about 0.4243.
  for (float s : out) ASSERT_EQ(s, (0.3f * 1.4142135f + 0.3f * 1.4142135f) * 0.5f);
}

TEST(EgressResamplerTest, MonoThroughIngressAndEgressComesBackUnchanged) {
  IngressResampler ingress(48000, false);
  EgressResampler egress(48000, false);
  const auto samples = testing::sine(1000, 48000, 960, 1, 0.8f);
  std::span<const float> input = samples;
  FakeSource source;
  source.blocks.push_back(ingress.push(input));
  std::vector<float> out(960);
  ASSERT_TRUE(egress.pull(out, source));
  // Ingress's 1/sqrt(2) and egress's sqrt(2) cancel, up to float rounding.
  for (size_t k = 0; k < out.size(); ++k) ASSERT_NEAR(out[k], samples[k], 1.2e-7f) << k;
}

TEST(EgressResamplerTest, ARestIsHeldForTheNextPullWithItsSilentFlag) {
  EgressResampler egress(48000, true);
  FakeSource source;
  source.blocks.push_back(block_of(0.0f, true));
  source.blocks.push_back(block_of(0.5f, false));
  // The first pull takes 1000 of the silent block's 1920 samples and holds the remaining 920.
  std::vector<float> out(1000);
  auto silent = egress.pull(out, source);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(*silent);
  EXPECT_EQ(out[999], block_of(0.0f).samples()[999]);

  // The 920 held samples fill out[0..919], and the voiced block's first 80 samples fill
  // out[920..999], with one source call per block.
  silent = egress.pull(out, source);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(*silent);  // the held silent rest AND a voiced block
  EXPECT_EQ(source.calls, 2);
  EXPECT_EQ(out[0], block_of(0.0f).samples()[1000]);
  EXPECT_EQ(out[919], block_of(0.0f).samples()[1919]);
  EXPECT_EQ(out[920], block_of(0.5f).samples()[0]);
  EXPECT_EQ(out[999], block_of(0.5f).samples()[79]);
}

TEST(EgressResamplerTest, APullOfNothingAsksForNothing) {
  EgressResampler egress(48000, true);
  FakeSource source;
  // With nothing held and nothing asked for, the source is never called and the result is true.
  auto silent = egress.pull({}, source);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(*silent);

  source.blocks.push_back(block_of(0.0f, false));
  std::vector<float> out(100);
  ASSERT_TRUE(egress.pull(out, source));
  // Again nothing is asked for, but the 1820-sample rest held from the 100-sample pull makes the
  // result carry that block's flag.
  silent = egress.pull({}, source);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(*silent);  // the held rest's flag
  EXPECT_EQ(source.calls, 1);
}

TEST(EgressResamplerTest, HundredBlocksHeldBackInARowFailThePull) {
  struct Case {
    int held_back;
    bool fails;
  };
  for (const auto& c : {Case{99, false}, Case{100, true}}) {
    EgressResampler egress(48000, true);
    FakeSource source;
    // Each emplace_back adds an empty entry, one block held back. Ninety-nine in a row still let
    // the real block through, while 100 end the pull.
    for (int k = 0; k < c.held_back; ++k) source.blocks.emplace_back();
    source.blocks.push_back(block_of(0.0f));
    std::vector<float> out(1920);
    auto result = egress.pull(out, source);
    ASSERT_EQ(!result, c.fails) << c.held_back;
    if (c.fails) {
      EXPECT_EQ(to_string(result.error()), "pipeline processing failed to finish!");
    }
  }
}

TEST(EgressResamplerTest, TheSourcesErrorEndsThePull) {
  EgressResampler egress(48000, true);
  auto failing = []() -> Result<std::optional<AudioBlock>, AudioError> {
    // The source's own error is returned as it is, not replaced.
    return varn::Fail(AudioError::opus("opus_decode_float", -4));
  };
  std::vector<float> out(10);
  auto result = egress.pull(out, failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "opus_decode_float: corrupted stream");
}

TEST(EgressResamplerTest, RatesLibsamplerateRefusesFailEveryPullWithItsText) {
  EgressResampler egress(100, false);
  FakeSource source;
  std::vector<float> out(1);
  // The failure repeats on every pull; it does not happen only once.
  for (int k = 0; k < 2; ++k) {
    auto result = egress.pull(out, source);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "SRC ratio outside [1/256, 256] range.");
  }
}

TEST(EgressResamplerTest, OddStereoPullsWithAConverterAreRefusedUpFront) {
  EgressResampler egress(44100, true);
  FakeSource source;
  // An odd count at a converted rate is refused before the source is called even once.
  std::vector<float> out(881);
  auto result = egress.pull(out, source);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()),
            "stereo audio needs whole frames, got an odd number of samples (881)");
  EXPECT_EQ(source.calls, 0);
  // Without a converter samples are copied one by one: any count works.
  EgressResampler plain(48000, true);
  EXPECT_TRUE(plain.pull(out, source));
}

// Pulling in small pieces yields the same stream as pulling in big ones:
// held rests are used up in order before new blocks.
TEST(EgressResamplerTest, OutputDoesNotDependOnPullSizes) {
  for (uint32_t rate : {16000u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto pull_all = [rate](size_t piece) {
      EgressResampler egress(rate, true);
      FakeSource source;
      // Twelve 960-frame blocks are 240 ms at 48 kHz, more than the 100 ms pulled at any of these
      // rates.
      for (int k = 0; k < 12; ++k) source.blocks.push_back(block_of(k * 0.01f));
      // 100 ms of stereo samples: at 44100 that is 8820 samples, so 4410 splits the output into
      // two pulls and 2 splits it into 4410 pulls.
      std::vector<float> out(rate / 10 * 2);  // 100 ms
      for (size_t at = 0; at < out.size(); at += piece) {
        const size_t n = std::min(piece, out.size() - at);
        EXPECT_TRUE(egress.pull(std::span(out).subspan(at, n), source));
      }
      return out;
    };
    EXPECT_EQ(pull_all(2), pull_all(4410));
  }
}

// A 1 kHz tone into blocks at 16 kHz and back out at 16 kHz keeps its
// purity: the sinc medium converter adds only noise far below the tone.
TEST(ResamplerRoundTripTest, ToneKeepsItsSignalToNoiseRatio) {
  struct Case {
    uint32_t rate;
    bool stereo;
  };
  for (const auto& c : {Case{16000, false}, Case{16000, true}, Case{44100, true}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz stereo " << c.stereo);
    const size_t channels = c.stereo ? 2 : 1;
    IngressResampler ingress(c.rate, c.stereo);
    EgressResampler egress(c.rate, c.stereo);
    const auto tone = testing::sine(1000, c.rate, c.rate, channels, 0.5f);  // 1 s
    std::span<const float> input = tone;
    std::deque<AudioBlock> blocks;
    while (auto block = ingress.push(input)) blocks.push_back(std::move(*block));
    auto source = [&]() -> Result<std::optional<AudioBlock>, AudioError> {
      // Here running out yields nothing, which counts towards the stall limit. Pulling 0.5 s out
      // of 1 s of input keeps well clear of that.
      if (blocks.empty()) return std::optional<AudioBlock>();
      auto block = std::move(blocks.front());
      blocks.pop_front();
      return std::optional<AudioBlock>(std::move(block));
    };
    std::vector<float> out(c.rate / 2 * channels);  // 0.5 s, well within what came in
    ASSERT_TRUE(egress.pull(out, source));
    // Leave out the converters' start-up.
    const auto settled = std::span<const float>(out).subspan(c.rate / 10 * channels);
    for (size_t channel = 0; channel < channels; ++channel) {
      // Each channel must reach at least 90 dB against the fitted 1 kHz sine.
      EXPECT_GE(testing::sine_fit_snr_db(settled, channels, channel, 1000, c.rate), 90.0);
    }
  }
}

TEST(ResamplerAllocationTest, SteadyConversionAllocatesNothing) {
  IngressResampler ingress(16000, false);
  EgressResampler egress(16000, false);
  const auto tone = testing::sine(1000, 16000, 320, 1, 0.5f);
  std::optional<AudioBlock> pending;
  auto source = [&]() -> Result<std::optional<AudioBlock>, AudioError> {
    // When no block is pending, the source hands out a default block, so the pull does not stall
    // while the egress converter still needs input.
    if (!pending) return std::optional<AudioBlock>(AudioBlock());
    return std::exchange(pending, std::nullopt);
  };
  std::vector<float> out(320);
  auto round = [&] {
    std::span<const float> input = tone;
    while (auto block = ingress.push(input)) {
      pending = std::move(block);
      EXPECT_TRUE(egress.pull(out, source));
    }
  };
  for (int k = 0; k < 100; ++k) round();  // until the most blocks at once have been made
  // From here on the count must not change over 500 more rounds.
  const size_t before = testing::allocation_count();
  for (int k = 0; k < 500; ++k) round();
  EXPECT_EQ(testing::allocation_count(), before);
}

}  // namespace
}  // namespace oru::audio
