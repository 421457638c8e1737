/*
 * Drives the encoder only through push, pop, stats and the position calls. Small effects inserted
 * at the pipeline's front control what reaches Opus: they mark blocks silent or voice, hold blocks
 * back, throw, or record sample values. Popped datagrams are decoded again to check headers, time
 * points and sequence numbers, and time points are compared against the Opus stats taken before
 * encoding.
 */
#include "oru/src/audio/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "oru/src/audio/testing/alloc_counter.h"
#include "oru/src/audio/testing/tone.h"
#include "varn/base/src/testing/result_assert.h"

namespace oru::audio {
namespace {

using std::chrono::milliseconds;
using Clock = Encoder::Clock;

// Marks every block it passes as silent or voice, as the test says.
class SilenceSwitch : public CustomEffect {
 public:
  // The effect keeps a reference to the test's bool, so flipping it between pushes changes how
  // later blocks are marked.
  explicit SilenceSwitch(const bool& silent) : silent_(silent) {}
  void process(BlockSlot& slot) override {
    if (slot) slot->set_silent(silent_);
  }
  varn::json::JsonValue config() const override { return {}; }

 private:
  const bool& silent_;
};

// Holds the next `hold` blocks back (empties the slot).
class Holder : public CustomEffect {
 public:
  explicit Holder(const int& hold) : hold_(hold) {}
  void process(BlockSlot& slot) override {
    // held_ never resets, so raising hold_ from 0 to 2 holds back the next two blocks.
    if (held_ < hold_) {
      slot.reset();
      ++held_;
    }
  }
  varn::json::JsonValue config() const override { return {}; }

 private:
  const int& hold_;
  int held_ = 0;
};

auto new_encoder(EncoderConfig config = {}, uint32_t peer_id = 0,
                 Clock::time_point now = Clock::now()) {
  return Encoder::create(peer_id, config, now);
}

void push_blocks(Encoder& encoder, int blocks) {
  // 960 mono samples at 48 kHz make one 20 ms block, so `blocks` blocks are queued. ASSERT_TRUE
  // here only returns from this helper.
  const auto tone = testing::sine(440, 48000, 960 * static_cast<size_t>(blocks), 1, 0.3f);
  ASSERT_TRUE(encoder.push(tone));
}

// The datagram of a pop, read back.
varn::MediaDatagram read(std::span<const uint8_t> bytes) {
  // Byte 0 is the room prefix for stream 0; the media datagram starts at byte 1.
  EXPECT_EQ(bytes[0], 0);
  auto datagram = varn::decode_media_datagram(bytes.subspan(1));
  if (!datagram) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(datagram);
    return {};
  }
  return *datagram;
}

// The dumps show 32-bit stream counters as signed numbers.
uint32_t counter(const varn::json::JsonValue& value) {
  // Casting back recovers the counter's bits; for example, -1 becomes 4294967295.
  if (const auto* negative = value.as_neg_int()) return static_cast<uint32_t>(*negative);
  return static_cast<uint32_t>(*value.as_uint());
}

// The packet's payload stays in the encoder's buffer until the next pop.
varn::AudioPacket audio_of(const varn::MediaDatagram& datagram) {
  return std::get<varn::AudioDatagram>(datagram).audio;
}

TEST(EncoderTest, FirstBlockBecomesOneVoiceDatagram) {
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder({}, 7));
  EXPECT_TRUE(encoder.is_silent());
  auto none = encoder.pop();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_RESULT_OK_AND_ASSIGN(const auto before, encoder.stats());
  // These stats values are read before the first encode and compared with the first packet's
  // fields below.
  const uint32_t sequence = counter(*before.find("encoder")->find("sequence_number"));
  const uint32_t time_point = counter(*before.find("encoder")->find("timestamp"));

  push_blocks(encoder, 1);
  auto popped = encoder.pop();
  ASSERT_TRUE(popped && *popped);
  EXPECT_FALSE(encoder.is_silent());
  // Varint 0, kind Audio, peer id 7, one position entry.
  const std::span<const uint8_t> bytes = **popped;
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(bytes[2], 0x07);
  EXPECT_EQ(bytes[3], 0x91);
  const auto datagram = read(bytes);
  const auto& audio = std::get<varn::AudioDatagram>(datagram);
  EXPECT_EQ(audio.header.peer_id, 7u);
  ASSERT_EQ(audio.header.positions.size(), 1u);
  EXPECT_EQ(audio.header.positions.view()[0], varn::default_position(0));
  EXPECT_EQ(audio.audio.sequence_number, sequence);
  // The time point advances before encoding, so even the first packet is one block past the
  // starting value.
  EXPECT_EQ(audio.audio.time_point, time_point + kTicksPerBlock);
  EXPECT_FALSE(audio.audio.is_end_of_spurt);
  EXPECT_FALSE(audio.audio.payload.empty());

  auto after = encoder.pop();
  ASSERT_TRUE(after);
  // The single block has been consumed, so the queue is empty again.
  EXPECT_FALSE(*after);
}

TEST(EncoderTest, SilenceEndsTheSpurtOnceAndStillMovesTheClock) {
  bool silent = true;
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder());
  ASSERT_TRUE(encoder.pipeline()->insert(0, std::make_unique<SilenceSwitch>(silent)));

  // A fresh encoder fed silence sends nothing.
  push_blocks(encoder, 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_RESULT_OK_AND_ASSIGN(const auto popped, encoder.pop());
    EXPECT_FALSE(popped);
  }

  silent = false;
  push_blocks(encoder, 1);
  auto voice = encoder.pop();
  ASSERT_TRUE(voice && *voice) << varn::testing::error_text_of(voice);
  const uint32_t voice_time = audio_of(read(**voice)).time_point;

  silent = true;
  push_blocks(encoder, 4);
  // This pop encodes only the first of the four silent blocks; the other three stay queued.
  auto end = encoder.pop();
  ASSERT_TRUE(end && *end);
  const varn::AudioPacket end_audio = audio_of(read(**end));
  EXPECT_TRUE(end_audio.is_end_of_spurt);
  EXPECT_EQ(end_audio.time_point, voice_time + kTicksPerBlock);
  EXPECT_TRUE(encoder.is_silent());
  ASSERT_RESULT_OK_AND_ASSIGN(const auto dropped, encoder.pop());
  EXPECT_FALSE(dropped);  // drops the three others
  ASSERT_RESULT_OK_AND_ASSIGN(const auto stats, encoder.stats());
  EXPECT_EQ(*stats.find("queue")->find("entries")->as_uint(), 0u);

  silent = false;
  push_blocks(encoder, 1);
  auto resumed = encoder.pop();
  ASSERT_TRUE(resumed && *resumed) << varn::testing::error_text_of(resumed);
  const varn::AudioPacket next = audio_of(read(**resumed));
  EXPECT_FALSE(next.is_end_of_spurt);
  // The offset of 5 blocks is the spurt's end (1), three dropped blocks (3) and this one (1).
  EXPECT_EQ(next.time_point, voice_time + 5 * kTicksPerBlock);
  // Dropped blocks move the clock but use no sequence numbers.
  EXPECT_EQ(next.sequence_number, end_audio.sequence_number + 1);
}

TEST(EncoderTest, BlocksHeldBackDoNotMoveTheClock) {
  int hold = 0;
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder());
  ASSERT_TRUE(encoder.pipeline()->insert(0, std::make_unique<Holder>(hold)));
  push_blocks(encoder, 1);
  auto before_hold = encoder.pop();
  ASSERT_TRUE(before_hold && *before_hold) << varn::testing::error_text_of(before_hold);
  const uint32_t first = audio_of(read(**before_hold)).time_point;
  // The first block passed with hold at 0; only the blocks pushed next are held back.
  hold = 2;
  push_blocks(encoder, 3);
  // Two blocks held back, the third encoded: one block's time later.
  auto after_hold = encoder.pop();
  ASSERT_TRUE(after_hold && *after_hold) << varn::testing::error_text_of(after_hold);
  EXPECT_EQ(audio_of(read(**after_hold)).time_point, first + kTicksPerBlock);
}

TEST(EncoderTest, PositionsStaySortedAndAreLimitedToTwelve) {
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder());
  auto at = [](uint8_t channel, float x) {
    auto position = varn::position_from_floats(channel, x, 2, 3);
    if (!position) ADD_FAILURE() << "error: " << varn::testing::error_text_of(position);
    return position ? *position : varn::Position{};
  };
  // Channel 0 already exists, so this replaces it and the count stays 1.
  ASSERT_TRUE(encoder.set_position(at(0, 1)));
  ASSERT_EQ(encoder.positions().size(), 1u);
  EXPECT_EQ(encoder.positions()[0], at(0, 1));

  // The order is scrambled on purpose, so each insertion has to shift entries to keep them sorted.
  for (uint8_t channel : {9, 5, 63, 1, 2, 3, 4, 6, 7, 8, 10}) {
    ASSERT_TRUE(encoder.set_position(at(channel, channel)));
  }
  ASSERT_EQ(encoder.positions().size(), 12u);
  for (size_t i = 1; i < 12; ++i) {
    EXPECT_LT(encoder.positions()[i - 1].channel, encoder.positions()[i].channel);
  }
  // Channel 11 would be a thirteenth entry.
  auto refused = encoder.set_position(at(11, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "position limit reached (12)");
  EXPECT_TRUE(encoder.set_position(at(63, 4)));  // changing one of the twelve still works
  // Channel 63 is the largest, so it sits in the last of the twelve slots.
  EXPECT_EQ(encoder.positions()[11], at(63, 4));

  encoder.clear_position(5);
  EXPECT_EQ(encoder.positions().size(), 11u);
  for (const auto& position : encoder.positions()) EXPECT_NE(position.channel, 5);
}

TEST(EncoderTest, PositionChangesGoOutWithoutAudio) {
  bool silent = true;
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder());
  ASSERT_TRUE(encoder.pipeline()->insert(0, std::make_unique<SilenceSwitch>(silent)));
  // Clearing a channel that is not set still counts as a change.
  encoder.clear_position(4);
  // The change flag survives this empty pop and goes out with the next pushed block.
  ASSERT_RESULT_OK_AND_ASSIGN(const auto nothing, encoder.pop());
  EXPECT_FALSE(nothing);  // nothing queued: nothing looked at
  push_blocks(encoder, 1);
  // The block is silent and dropped, so the datagram carries positions only.
  auto update = encoder.pop();
  ASSERT_TRUE(update && *update);
  const auto datagram = read(**update);
  ASSERT_TRUE(std::holds_alternative<varn::PositionUpdateDatagram>(datagram));
  EXPECT_EQ(std::get<varn::PositionUpdateDatagram>(datagram).header.positions.size(), 1u);
  push_blocks(encoder, 1);
  ASSERT_RESULT_OK_AND_ASSIGN(const auto unchanged, encoder.pop());
  EXPECT_FALSE(unchanged);

  encoder.clear_position(0);  // the last entry may go
  push_blocks(encoder, 1);
  auto emptied = encoder.pop();
  ASSERT_TRUE(emptied && *emptied) << varn::testing::error_text_of(emptied);
  EXPECT_EQ(std::get<varn::PositionUpdateDatagram>(read(**emptied)).header.positions.size(), 0u);
}

TEST(EncoderTest, PeriodicPositionUpdates) {
  bool silent = true;
  const auto start = Clock::now();
  EncoderConfig config;
  config.position_update_interval_ms = 1000;
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder(config, 0, start));
  ASSERT_TRUE(encoder.pipeline()->insert(0, std::make_unique<SilenceSwitch>(silent)));
  // Each check pushes a silent block first, since pop returns nothing while the queue is empty;
  // the block itself is dropped.
  auto pop_at = [&](milliseconds since) {
    push_blocks(encoder, 1);
    auto popped = encoder.pop(start + since);
    if (!popped) {
      ADD_FAILURE() << "error: " << varn::testing::error_text_of(popped);
      return false;
    }
    return popped->has_value();
  };
  EXPECT_TRUE(pop_at(milliseconds(1)));  // due at creation
  ASSERT_RESULT_OK_AND_ASSIGN(const varn::Position position,
                              varn::position_from_floats(0, 1, 1, 1));
  ASSERT_TRUE(encoder.set_position(position));
  // Because the timer is periodic, set_position does not flag the change.
  EXPECT_FALSE(pop_at(milliseconds(500)));  // changes wait for the next update
  // 1000 ms is still short of an interval after the update sent at 1 ms.
  EXPECT_FALSE(pop_at(milliseconds(1000)));
  EXPECT_TRUE(pop_at(milliseconds(1002)));
  // After a long pause: one update, the next one an interval later.
  EXPECT_TRUE(pop_at(milliseconds(10000)));
  EXPECT_FALSE(pop_at(milliseconds(10500)));
  EXPECT_TRUE(pop_at(milliseconds(11001)));
}

class Thrower : public CustomEffect {
 public:
  void process(BlockSlot&) override { throw std::runtime_error("broken effect"); }
  varn::json::JsonValue config() const override { return {}; }
};

TEST(EncoderTest, APoisonedPipelineFailsThePopAndKeepsTheRest) {
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder());
  ASSERT_TRUE(encoder.pipeline()->insert(0, std::make_unique<Thrower>()));
  push_blocks(encoder, 3);
  // The exception passes straight out of pop and leaves the pipeline's lock poisoned.
  EXPECT_THROW((void)encoder.pop(), std::runtime_error);
  auto failed = encoder.pop();
  ASSERT_FALSE(failed);
  // Later pops, and stats below, report the poisoned lock instead of retrying the effect.
  EXPECT_EQ(to_string(failed.error()), "lock poisoned");
  auto stats = encoder.stats();
  ASSERT_RESULT_FAILED(stats);
  EXPECT_EQ(stats.error().kind, PipelineError::Kind::kLockPoisoned);
}

TEST(EncoderTest, CreationErrorsAndCoordinateTexts) {
  EncoderConfig config;
  config.opus.packet_loss_perc = 101;
  auto too_lossy = Encoder::create(0, config);
  ASSERT_FALSE(too_lossy);
  EXPECT_EQ(to_string(too_lossy.error()),
            "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument");
  EncoderConfig slow;
  // 187 Hz is one below the lowest accepted rate.
  slow.sample_rate_hz = 187;
  auto refused = Encoder::create(0, slow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "sample rate 187 Hz is out of range (188 to 12288000 Hz)");
  struct Text {
    EncoderError error;
    const char* text;
  };
  // The values check that shortest() prints "nan", "-inf" and "1e+40".
  const Text texts[] = {
      {{InvalidPosition{varn::CoordinateError::kNaN, 'x', std::nan("")}},
       "invalid position; coordinates must be finite: x is nan"},
      {{InvalidPosition{varn::CoordinateError::kInfinite, 'z', -HUGE_VAL}},
       "invalid position; coordinates must be finite: z is -inf"},
      {{InvalidPosition{varn::CoordinateError::kOutOfRange, 'y', 1e40}},
       "invalid position; coordinate out of range: y is 1e+40, the limit is ±134217728"},
      {{OddStereoInput{1921}}, "stereo input needs an even number of samples (got 1921)"},
  };
  for (const Text& t : texts) EXPECT_EQ(to_string(t.error), t.text);
}

// Half a stereo frame would shift left into right for the rest of the
// stream: the push is refused whole, and the stream goes on as before.
TEST(EncoderTest, AStereoPushOfHalfAFrameIsRefusedBeforeAnythingIsQueued) {
  EncoderConfig config;
  config.stereo = true;
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder(config));
  const auto tone = testing::sine(440, 48000, 960, 2, 0.3f);
  // One sample past a whole block is an odd count.
  auto refused = encoder.push(std::span(tone).first(kSamplesPerBlock + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EncoderError{OddStereoInput{kSamplesPerBlock + 1}});
  ASSERT_RESULT_OK_AND_ASSIGN(const auto nothing, encoder.pop());
  EXPECT_FALSE(nothing);
  ASSERT_TRUE(encoder.push(std::span(tone).first(3)).error() == EncoderError{OddStereoInput{3}});
  // Whole frames then fill a block from its first left sample.
  ASSERT_TRUE(encoder.push(std::span(tone).first(kSamplesPerBlock - 2)));
  ASSERT_RESULT_OK_AND_ASSIGN(const auto short_of_a_block, encoder.pop());
  EXPECT_FALSE(short_of_a_block);
  ASSERT_TRUE(encoder.push(std::span(tone).last(2)));
  ASSERT_RESULT_OK_AND_ASSIGN(const auto one, encoder.pop());
  EXPECT_TRUE(one);
  // Mono takes any count.
  ASSERT_RESULT_OK_AND_ASSIGN(Encoder mono, new_encoder());
  // 961 is odd, but mono has no frame to split.
  EXPECT_TRUE(mono.push(std::span(tone).first(961)));
}

// Records whether every sample that reached the pipeline was finite and
// near the guard's limit (a converter's filter rings a little past it).
class SampleCheck : public CustomEffect {
 public:
  void process(BlockSlot& slot) override {
    if (!slot) return;
    ++blocks;
    // The limit is doubled because a converter's filter rings slightly past the guard's limit.
    for (float sample : slot->samples()) usable = usable && std::abs(sample) < 2 * kSampleLimit;
  }
  varn::json::JsonValue config() const override { return {}; }
  int blocks = 0;
  bool usable = true;
};

// What the effects and Opus get of NaN, infinities and int16-sized values,
// at the rate without a converter and at one with.
TEST(EncoderTest, PushedSamplesReachTheEffectsFiniteAndWithinTheLimit) {
  for (uint32_t rate : {48000u, 16000u}) {
    EncoderConfig config;
    config.sample_rate_hz = rate;
    ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder(config));
    auto check = std::make_unique<SampleCheck>();
    SampleCheck& seen = *check;
    ASSERT_TRUE(encoder.pipeline()->insert(0, std::move(check)));
    // rate / 10 samples are 100 ms, about five blocks. An amplitude of 16000 lies far beyond the
    // guard's limit, and the NaN and infinity test its other path.
    auto audio = testing::sine(440, rate, rate / 10, 1, 16000.0f);
    audio[7] = std::nanf("");
    audio[8] = HUGE_VALF;
    ASSERT_TRUE(encoder.push(audio));
    // Every block is voice, so each pop yields a datagram until the queue is empty.
    for (;;) {
      ASSERT_RESULT_OK_AND_ASSIGN(const auto popped, encoder.pop());
      if (!popped) break;
    }
    // The bound is four because a converter may still be holding part of the input.
    EXPECT_GE(seen.blocks, 4) << rate;
    EXPECT_TRUE(seen.usable) << rate;
  }
}

TEST(EncoderTest, SteadyEncodingAllocatesNothing) {
  for (bool stereo : {false, true}) {
    EncoderConfig config;
    config.sample_rate_hz = 16000;
    config.stereo = stereo;
    ASSERT_RESULT_OK_AND_ASSIGN(Encoder encoder, new_encoder(config));
    // 320 samples at 16 kHz are 20 ms, one block per push.
    const auto tone = testing::sine(440, 16000, 320, stereo ? 2 : 1, 0.3f);
    // The warm-up rounds let every buffer reach its steady size before allocations are counted.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(encoder.push(tone));
      for (;;) {
        ASSERT_RESULT_OK_AND_ASSIGN(const auto popped, encoder.pop());
        if (!popped) break;
      }
    }
    const size_t before = testing::allocation_count();
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(encoder.push(tone));
      for (;;) {
        ASSERT_RESULT_OK_AND_ASSIGN(const auto popped, encoder.pop());
        if (!popped) break;
      }
    }
    EXPECT_EQ(testing::allocation_count(), before) << "stereo " << stereo;
  }
}

}  // namespace
}  // namespace oru::audio
