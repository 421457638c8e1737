/*
 * Tests the decoder end to end. Datagrams from a real Encoder are pushed and popped back to check
 * tone fidelity, FEC recovery and concealment of losses, and allocation-free steady decoding.
 * Hand-built datagrams with a peer 3 header exercise header handling, refusal of bad bytes and
 * prefixes, and position tracking without audio. Pop limits and unusable rates are checked at
 * several output rates and channel counts.
 */
#include "oru/src/audio/decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "oru/src/audio/encoder.h"
#include "oru/src/audio/testing/alloc_counter.h"
#include "oru/src/audio/testing/tone.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/datagram/testing/room_datagram_cases.h"
#include "varn/common/src/msgpack/writer.h"

namespace oru::audio {
namespace {

using Bytes = std::vector<uint8_t>;

// No jitter log directory, so the tests do not depend on the environment.
auto new_decoder(DecoderConfig config = {}) {
  return Decoder::create(config, std::nullopt);
}

// Datagrams of a 440 Hz tone, one per 20 ms block, encoded at a bitrate at
// which Opus keeps the waveform.
std::vector<Bytes> tone_datagrams(int blocks) {
  EncoderConfig config;
  config.opus.bitrate_bps = 64000;
  auto encoder = Encoder::create(0, config);
  if (!encoder) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(encoder);
    return {};
  }
  const auto tone = testing::sine(440, 48000, 960 * static_cast<size_t>(blocks), 1, 0.5f);
  std::vector<Bytes> out;
  for (int i = 0; i < blocks; ++i) {
    // 960 mono samples are one 20 ms block at 48 kHz, so each push should let pop return exactly
    // one datagram.
    EXPECT_TRUE(encoder->push(std::span(tone).subspan(960 * static_cast<size_t>(i), 960)));
    auto popped = encoder->pop();
    if (!popped || !*popped) {
      ADD_FAILURE() << "no datagram: " << varn::testing::error_text_of(popped);
      return out;
    }
    out.emplace_back((*popped)->begin(), (*popped)->end());
  }
  return out;
}

// A datagram of `kind` with a header of peer 3 and the given positions.
Bytes handmade(uint8_t kind, std::span<const varn::Position> positions) {
  // A leading 0 is session 0's one-byte prefix and the next byte is the datagram kind. The msgpack
  // header with peer 3 follows, and no audio.
  Bytes out{0, kind};
  varn::msgpack::MsgpackWriter writer(out);
  varn::encode_datagram_header(3, positions, writer);
  return out;
}

TEST(DecoderTest, ToneSurvivesTheRoundTrip) {
  const auto datagrams = tone_datagrams(50);
  ASSERT_RESULT_OK_AND_ASSIGN(Decoder decoder, new_decoder());
  std::vector<float> out(960);
  ASSERT_TRUE(decoder.push(datagrams[0]));
  auto first = decoder.pop(out);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);  // the jitter buffer's initial delay
  EXPECT_EQ(out, std::vector<float>(960, 0.0f));

  std::vector<float> decoded;
  for (size_t i = 1; i < datagrams.size(); ++i) {
    ASSERT_TRUE(decoder.push(datagrams[i]));
    auto silent = decoder.pop(out);
    ASSERT_TRUE(silent);
    EXPECT_FALSE(*silent);
    EXPECT_FALSE(decoder.is_silent());
    decoded.insert(decoded.end(), out.begin(), out.end());
  }
  // Past the codec's start-up, the output is the tone again.
  const std::span<const float> settled = std::span(decoded).subspan(960 * 5);
  EXPECT_GE(testing::sine_fit_snr_db(settled, 1, 0, 440, 48000), 15.0);
}

TEST(DecoderTest, LossesAreRebuiltConcealedAndThenSilent) {
  const auto datagrams = tone_datagrams(40);
  ASSERT_RESULT_OK_AND_ASSIGN(Decoder decoder, new_decoder());
  std::vector<float> out(960);
  for (size_t i = 0; i < 30; ++i) {
    // Datagram 20 is never pushed. A later packet's FEC data rebuilds it, which the jitter stats
    // count once as audio_lost_fec.
    if (i != 20) {  // one lost packet
      ASSERT_TRUE(decoder.push(datagrams[i]));
    }
    ASSERT_TRUE(decoder.pop(out));
  }
  ASSERT_RESULT_OK_AND_ASSIGN(const auto stats, decoder.stats());
  const auto* jitter = stats.find("decoder")->find("jitter_buffer");
  EXPECT_EQ(*jitter->find("audio_lost_fec")->as_uint(), 1u);

  // The stream stops: what is buffered plays, then losses are concealed
  // (not silent) for up to 10 blocks, then the decoder falls silent.
  int voiced = 0;
  for (int i = 0; i < 20; ++i) {
    auto silent = decoder.pop(out);
    ASSERT_TRUE(silent);
    if (!*silent) {
      ++voiced;
      // `voiced` equals i + 1 only while every pop so far was voiced, so a voiced block after a
      // silent one fails here.
      EXPECT_EQ(voiced, i + 1) << "voice again after silence";
    }
  }
  // The bounds allow for the blocks still buffered when pushing stops plus up to 10 concealed
  // ones.
  EXPECT_GE(voiced, 10);
  EXPECT_LE(voiced, 14);
  EXPECT_TRUE(decoder.is_silent());
  EXPECT_EQ(out, std::vector<float>(960, 0.0f));
}

TEST(DecoderTest, PushRefusesWhatIsNoMediaDatagram) {
  const varn::Position origin = varn::default_position(0);
  // Kind 2 with three msgpack integers makes a socket datagram, which push must refuse as not
  // media.
  Bytes socket{0, 2};
  varn::msgpack::MsgpackWriter writer(socket);
  writer.write_uint(1);
  writer.write_uint(0);
  writer.write_uint(0);
  struct Case {
    Bytes datagram;
    const char* text;
  };
  const Case cases[] = {
      {{},
       "failed to decode packet; h3 frame id must be zero: empty bytes are not a voice "
       "datagram"},
      {{1, 0},
       "failed to decode packet; h3 frame id must be zero: these bytes are not a voice "
       "datagram (one starts with 0x00, these with 0x01)"},
      {{0xff},
       "failed to decode packet; h3 frame id must be zero: these bytes are not a voice "
       "datagram (one starts with 0x00, these with 0xff)"},
      {socket, "failed to decode packet; not a media datagram"},
  };
  ASSERT_RESULT_OK_AND_ASSIGN(Decoder decoder, new_decoder());
  for (const Case& c : cases) {
    auto pushed = decoder.push(c.datagram);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(to_string(pushed.error()), c.text);
  }
  // A reader error carries the reader's text.
  Bytes cut = handmade(0, std::span(&origin, 1));
  // Dropping the last byte makes the header read fail, so the reader's own text follows the fixed
  // prefix.
  cut.pop_back();
  auto truncated = decoder.push(cut);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(to_string(truncated.error()).starts_with("failed to decode packet; "));
  // An unknown kind changes nothing.
  auto unknown = decoder.push(handmade(5, std::span(&origin, 1)));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // The unknown kind left peer id 0 and empty positions from creation.
  EXPECT_EQ(decoder.peer_id(), 0u);
  EXPECT_TRUE(decoder.positions().empty());
}

// Only session 0's one-byte prefix: a prefix of any other length (even the
// two-byte form of 0) or one cut short is refused before the media datagram.
TEST(DecoderTest, PushTakesOnlyTheOneBytePrefixOfSessionZero) {
  const varn::Position origin = varn::default_position(0);
  const Bytes session_zero = handmade(0, std::span(&origin, 1));
  const Bytes media(session_zero.begin() + 1, session_zero.end());
  // 0x40 0x00 is the two-byte form of 0, refused even though it names session 0.
  std::vector<Bytes> refused = {{0x40, 0x00}};
  refused.back().insert(refused.back().end(), media.begin(), media.end());
  for (const auto& c : varn::testing::kPrefixCases) {
    SCOPED_TRACE(c.name);
    ASSERT_RESULT_OK_AND_ASSIGN(Decoder decoder, new_decoder());
    auto whole = decoder.push(varn::testing::with_prefix(c, media));
    // Only one-byte prefixes of the shared cases are accepted; each longer prefix goes to
    // `refused` with the media attached.
    if (c.prefix.size() == 1) {
      ASSERT_TRUE(whole) << to_string(whole.error());
      EXPECT_EQ(decoder.peer_id(), 3u);
    } else {
      refused.push_back(varn::testing::with_prefix(c, media));
    }
    // Each case cut short is refused as well, whatever its length.
    refused.push_back(varn::testing::cut_prefix(c));
  }
  ASSERT_RESULT_OK_AND_ASSIGN(Decoder decoder, new_decoder());
  for (const Bytes& datagram : refused) {
    auto pushed = decoder.push(datagram);
    ASSERT_FALSE(pushed);
    const std::string text = to_string(pushed.error());
    EXPECT_TRUE(text.starts_with("failed to decode packet; h3 frame id must be zero: ")) << text;
    EXPECT_NE(text.find("not a voice datagram"), std::string::npos) << text;
  }
}

TEST(DecoderTest, PositionsPeerAndChannels) {
  ASSERT_RESULT_OK_AND_ASSIGN(Decoder decoder, new_decoder());
  EXPECT_EQ(decoder.active_channels(), 0u);
  const varn::Position two[] = {varn::default_position(0), varn::default_position(5)};
  ASSERT_RESULT_OK_AND_ASSIGN(const bool first_changed, decoder.push(handmade(0, two)));
  EXPECT_TRUE(first_changed);
  EXPECT_EQ(decoder.peer_id(), 3u);
  // Channels 0 and 5 give bits 1 | 32 = 33.
  EXPECT_EQ(decoder.active_channels(), 33u);
  ASSERT_RESULT_OK_AND_ASSIGN(const bool same_changed, decoder.push(handmade(0, two)));
  EXPECT_FALSE(same_changed);
  // Moving only the first position is enough to report a change.
  ASSERT_RESULT_OK_AND_ASSIGN(const varn::Position first_moved,
                              varn::position_from_floats(0, 1, 0, 0));
  const varn::Position moved[] = {first_moved, two[1]};
  ASSERT_RESULT_OK_AND_ASSIGN(const bool moved_changed, decoder.push(handmade(0, moved)));
  EXPECT_TRUE(moved_changed);
  EXPECT_EQ(decoder.positions()[0], moved[0]);
  // Position updates never reach the jitter buffer.
  ASSERT_RESULT_OK_AND_ASSIGN(const auto stats, decoder.stats());
  // Kind 0 is a position update, so no packet reached the jitter buffer and the stream id stays 0.
  EXPECT_EQ(*stats.find("decoder")->find("jitter_buffer")->find("packets_seen")->as_uint(), 0u);
  EXPECT_EQ(decoder.ssrc_id(), 0u);
}

TEST(DecoderTest, PopCountsAndRatesItCannotServe) {
  ASSERT_RESULT_OK_AND_ASSIGN(Decoder stereo,
                              new_decoder({.sample_rate_hz = 44100, .stereo = true}));
  // 441 samples is half a frame short in stereo. It is refused at 44.1 kHz and also at 48 kHz,
  // where no converter runs.
  std::vector<float> odd(441);
  auto refused = stereo.pop(odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "stereo output needs an even number of samples");
  ASSERT_RESULT_OK_AND_ASSIGN(Decoder stereo48, new_decoder({.stereo = true}));
  EXPECT_FALSE(stereo48.pop(odd));
  std::vector<float> even(882);
  // 882 samples are 441 whole frames, 10 ms at 44.1 kHz.
  EXPECT_TRUE(stereo.pop(even));

  // At most 60 s of output a pop, at the decoder's rate and channel count.
  ASSERT_RESULT_OK_AND_ASSIGN(Decoder mono8k, new_decoder({.sample_rate_hz = 8000}));
  const struct {
    const Decoder* decoder;
    uint64_t limit;
  } limits[] = {{&mono8k, 480'000}, {&stereo, 5'292'000}, {&stereo48, 5'760'000}};
  for (const auto& [decoder, limit] : limits) {
    EXPECT_EQ(decoder->max_pop_samples(), limit);
    EXPECT_TRUE(decoder->check_pop(limit));
    // limit + 2 stays even, so stereo decoders fail on length (PopTooLong) and not on parity.
    auto beyond = decoder->check_pop(limit + 2);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(to_string(beyond.error()), "cannot pop " + std::to_string(limit + 2) +
                                             " samples at once; the limit is " +
                                             std::to_string(limit) + " (60 s of output)");
  }
  EXPECT_FALSE(mono8k.check_pop(480'001));
  // Even the largest count is refused by arithmetic alone, with no buffer sized to it.
  EXPECT_FALSE(mono8k.check_pop(UINT64_MAX));
  std::vector<float> whole_minute(480'000);
  // A full minute at 8 kHz mono is accepted in one pop; one sample more is refused.
  EXPECT_TRUE(mono8k.pop(whole_minute));
  whole_minute.push_back(0.0f);
  EXPECT_FALSE(mono8k.pop(whole_minute));

  // A rate no converter takes is refused when the decoder is made, not at
  // every pop.
  auto slow = Decoder::create({.sample_rate_hz = 100});
  ASSERT_FALSE(slow);
  EXPECT_EQ(to_string(slow.error()), "sample rate 100 Hz is out of range (188 to 12288000 Hz)");
}

TEST(DecoderTest, SteadyDecodingAllocatesNothing) {
  // The warm-up passes every slot of the jitter buffer's ring, each of which keeps
  // its payload storage once it has held a packet.
  const auto datagrams = tone_datagrams(static_cast<int>(2 * kMaxJitterSlots) + 50);
  for (bool stereo : {false, true}) {
    ASSERT_RESULT_OK_AND_ASSIGN(Decoder decoder,
                                new_decoder({.sample_rate_hz = 16000, .stereo = stereo}));
    // 320 mono or 640 stereo samples are 20 ms at 16 kHz, so each pop takes one block through the
    // resampler.
    std::vector<float> out(stereo ? 640 : 320);
    for (size_t i = 0; i < 2 * kMaxJitterSlots; ++i) {
      ASSERT_TRUE(decoder.push(datagrams[i]));
      ASSERT_TRUE(decoder.pop(out));
    }
    const size_t before = testing::allocation_count();
    for (size_t i = 2 * kMaxJitterSlots; i < datagrams.size(); ++i) {
      ASSERT_TRUE(decoder.push(datagrams[i]));
      ASSERT_TRUE(decoder.pop(out));
    }
    // Pushes, decoding, effects and resampling together made no allocation once warmed up.
    EXPECT_EQ(testing::allocation_count(), before) << "stereo " << stereo;
  }
}

}  // namespace
}  // namespace oru::audio
