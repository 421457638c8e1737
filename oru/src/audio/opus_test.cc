#include "oru/src/audio/opus.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <vector>

#include "oru/src/audio/testing/alloc_counter.h"
#include "oru/src/audio/testing/tone.h"
#include "varn/base/src/json/writer.h"
#include "varn/base/src/testing/result_assert.h"

namespace oru::audio {
namespace {

using varn::json::to_json;

// An encoded packet with its own copy of the payload.
struct Encoded {
  std::vector<uint8_t> payload;
  uint32_t sequence_number;
  uint32_t time_point;
  bool is_end_of_spurt;

  JitterPacket packet() const {
    JitterPacket p;
    p.payload = payload;
    p.sequence_number = sequence_number;
    p.time_point = time_point;
    p.is_end_of_spurt = is_end_of_spurt;
    return p;
  }
};

AudioBlock block_from(std::span<const float> samples, bool silent = false) {
  AudioBlock block;
  std::copy(samples.begin(), samples.end(), block.samples().begin());
  block.set_silent(silent);
  return block;
}

// Encodes interleaved stereo audio block by block, as the encoder does.
std::vector<Encoded> encode_all(OpusEncoderState& encoder, std::span<const float> audio) {
  std::vector<Encoded> out;
  for (size_t at = 0; at + kSamplesPerBlock <= audio.size(); at += kSamplesPerBlock) {
    encoder.advance_time_point();
    auto packet = encoder.encode(block_from(audio.subspan(at, kSamplesPerBlock)));
    if (!packet) {
      ADD_FAILURE() << "error: " << varn::testing::error_text_of(packet);
      return out;
    }
    out.push_back({{packet->payload.begin(), packet->payload.end()},
                   packet->sequence_number,
                   packet->time_point,
                   packet->is_end_of_spurt});
  }
  return out;
}

auto new_encoder(OpusEncoderSettings settings = {}) {
  return OpusEncoderState::create(settings);
}

auto new_decoder() {
  return OpusDecoderState::create(std::nullopt);
}

// A voice-like test signal: a 220 Hz tone with its harmonics.
std::vector<float> voice_like(size_t blocks) {
  std::vector<float> out(blocks * kSamplesPerBlock, 0.0f);
  for (int harmonic = 1; harmonic <= 5; ++harmonic) {
    const auto tone = testing::sine(220.0 * harmonic, 48000, blocks * kFramesPerBlock, 2,
                                    0.3f / static_cast<float>(harmonic));
    for (size_t k = 0; k < out.size(); ++k) out[k] += tone[k];
  }
  return out;
}

TEST(OpusEncoderTest, CreationFailsNamingTheSettingLibopusRefused) {
  struct Case {
    OpusEncoderSettings settings;
    const char* text;
  };
  const Case cases[] = {
      {{true, 101, 32000}, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"},
      {{false, UINT32_MAX, 32000}, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"},
      {{true, 15, 0}, "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
  };
  for (const auto& c : cases) {
    auto encoder = OpusEncoderState::create(c.settings);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(to_string(encoder.error()), c.text);
  }
  EXPECT_TRUE(OpusEncoderState::create({true, 100, UINT32_MAX}));  // libopus clamps the rate
}

TEST(OpusEncoderTest, ErrorCodesOutsideLibopusRangeShowItsUnknownErrorText) {
  EXPECT_EQ(to_string(AudioError::opus("opus_decode_float", -4)),
            "opus_decode_float: corrupted stream");
  EXPECT_EQ(AudioError::opus("opus_decode_float", -99).code, -8);
  EXPECT_EQ(to_string(AudioError::opus("opus_decode_float", -99)),
            "opus_decode_float: unknown error");
  EXPECT_EQ(AudioError::opus("opus_decode_float", 3).code, -8);
}

TEST(OpusEncoderTest, EachEncoderIsANewStreamWithRandomStarts) {
  ASSERT_RESULT_OK_AND_ASSIGN(const auto a, new_encoder());
  ASSERT_RESULT_OK_AND_ASSIGN(const auto b, new_encoder());
  EXPECT_NE(a.ssrc_id(), b.ssrc_id());
  EXPECT_NE(a.time_point(), b.time_point());
  EXPECT_NE(a.sequence_number(), b.sequence_number());
  EXPECT_TRUE(a.is_silent());
}

TEST(OpusEncoderTest, PacketsCarryTheStreamsCountersAndTheSilentFlag) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto encoder, new_encoder());
  const uint32_t s = encoder.sequence_number();
  const auto audio = voice_like(3);
  for (uint32_t k = 0; k < 3; ++k) {
    encoder.advance_time_point();
    const bool silent = k == 2;
    auto packet = encoder.encode(
        block_from(std::span(audio).subspan(k * kSamplesPerBlock, kSamplesPerBlock), silent));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->sequence_number, s + k);
    EXPECT_EQ(packet->time_point, encoder.time_point());
    EXPECT_EQ(packet->ssrc_id, encoder.ssrc_id());
    EXPECT_EQ(packet->is_end_of_spurt, silent);
    EXPECT_FALSE(packet->payload.empty());
    EXPECT_LE(packet->payload.size(), kMaxPacketBytes);
  }
  EXPECT_EQ(encoder.sequence_number(), s + 3);
}

TEST(OpusEncoderTest, DumpShowsTheSettingsInKeyOrder) {
  struct Case {
    bool voip;
    uint32_t bitrate;
    const char* opus;
  };
  const Case cases[] = {
      {true, 32000,
       R"j({"bandwidth":"Fullband","bitrate":"Bits(32000)","final_range":0,"inband_fec":1,)j"
       R"j("lookahead":312,"packet_loss_perc":15,"sample_rate":48000,"signal":"Voice",)j"
       R"j("vbr":false,"vbr_constraint":false})j"},
      {false, 128000,
       R"j({"bandwidth":"Fullband","bitrate":"Bits(128000)","final_range":0,"inband_fec":1,)j"
       R"j("lookahead":312,"packet_loss_perc":15,"sample_rate":48000,"signal":"Music",)j"
       R"j("vbr":false,"vbr_constraint":false})j"},
  };
  for (const auto& c : cases) {
    ASSERT_RESULT_OK_AND_ASSIGN(const auto encoder, new_encoder({c.voip, 15, c.bitrate}));
    const std::string expected =
        std::string(R"j({"is_silent":true,"opus":)j") + c.opus + R"j(,"sequence_number":)j" +
        std::to_string(static_cast<int32_t>(encoder.sequence_number())) + R"j(,"timestamp":)j" +
        std::to_string(static_cast<int32_t>(encoder.time_point())) + "}";
    EXPECT_EQ(to_json(encoder.stats()), expected);
  }
}

TEST(OpusDecoderTest, WithNothingPushedBlocksAreSilence) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto decoder, new_decoder());
  for (int k = 0; k < 3; ++k) {
    auto block = decoder.decode_next();
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->silent());
    EXPECT_TRUE(std::all_of(block->samples().begin(), block->samples().end(),
                            [](float s) { return s == 0.0f; }));
  }
  EXPECT_EQ(to_json(decoder.stats()),
            R"j({"is_silent":true,"jitter_buffer":{"audio_lost":0,"audio_lost_fec":0,)j"
            R"j("audio_silence":3,"audio_silence_accelerated":0,"audio_voice":0,)j"
            R"j("audio_voice_accelerated":0,"packets_dropped":0,"packets_invalid":0,)j"
            R"j("packets_lost":0,"packets_processed":0,"packets_repeated":0,"packets_seen":0,)j"
            R"j("packets_too_early":0,"packets_too_late":0,"rewinds":0},)j"
            R"j("opus":{"bandwidth":"Auto","final_range":0,"gain":0,"last_packet_duration":0,)j"
            R"j("pitch":0,"sample_rate":48000},"sequence_number":null,"timestamp":5400})j");
}

TEST(OpusDecoderTest, ACorruptPacketFailsWithLibopusText) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto decoder, new_decoder());
  const uint8_t corrupt[] = {0x03};  // frame count byte missing
  JitterPacket packet;
  packet.payload = corrupt;
  packet.time_point = 1'000'000;
  decoder.jitter().push(packet);
  ASSERT_TRUE(decoder.decode_next());
  auto block = decoder.decode_next();
  ASSERT_FALSE(block);
  EXPECT_EQ(to_string(block.error()), "opus_decode_float: corrupted stream");
  EXPECT_EQ(decoder.jitter().stats().packets_processed, 1u);
}

// Encoding and decoding a tone keeps its waveform once the decoder's
// output is lined up with the input: one block of jitter delay (the first
// pop is silence) and the codec's own delay, which is the encoder's
// lookahead give or take the few samples of libopus's internal filters.
// (At 32 kbit/s libopus codes a pure tone parametrically, not as a
// waveform; these rates are where it keeps the waveform.)
TEST(OpusCodecTest, ATonePassesEncodeAndDecodeAtTheCodecsLag) {
  const OpusEncoderSettings cases[] = {{true, 15, 64000}, {false, 15, 128000}};
  for (const auto& settings : cases) {
    SCOPED_TRACE(settings.bitrate_bps);
    ASSERT_RESULT_OK_AND_ASSIGN(auto encoder, new_encoder(settings));
    ASSERT_RESULT_OK_AND_ASSIGN(auto decoder, new_decoder());
    constexpr size_t kBlocks = 50;
    const auto tone = testing::sine(1000, 48000, kBlocks * kFramesPerBlock, 2, 0.5f);
    std::vector<float> decoded;
    for (const auto& packet : encode_all(encoder, tone)) {
      decoder.jitter().push(packet.packet());
      auto block = decoder.decode_next();
      ASSERT_TRUE(block);
      decoded.insert(decoded.end(), block->samples().begin(), block->samples().end());
    }
    const auto stats = encoder.stats();
    const size_t nominal_lag = kFramesPerBlock + *stats.find("opus")->find("lookahead")->as_uint();
    const size_t skip_frames = 5 * kFramesPerBlock;  // the codec settles
    const size_t frames = (kBlocks - 8) * kFramesPerBlock;
    const auto expected = std::span<const float>(tone).subspan(skip_frames * 2, frames * 2);
    double best_snr = -100;
    for (size_t lag = nominal_lag - 8; lag <= nominal_lag + 8; ++lag) {
      const auto actual =
          std::span<const float>(decoded).subspan((skip_frames + lag) * 2, frames * 2);
      best_snr = std::max(best_snr, testing::snr_db(expected, actual));
    }
    EXPECT_GE(best_snr, 15.0);
  }
}

// Decodes `packets` in real time: before each pop the packets due by then
// arrive, except `lost`, and `late` arrives one pop later than due.
std::vector<AudioBlock> decode_stream(const std::vector<Encoded>& packets,
                                      std::optional<size_t> lost, std::optional<size_t> late) {
  auto made = new_decoder();
  if (!made) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(made);
    return {};
  }
  OpusDecoderState& decoder = *made;
  std::vector<AudioBlock> blocks;
  for (size_t k = 0; k <= packets.size(); ++k) {
    if (k < packets.size() && k != lost && k != late) decoder.jitter().push(packets[k].packet());
    if (late && k == *late + 1) decoder.jitter().push(packets[*late].packet());
    auto block = decoder.decode_next();
    if (!block) {
      ADD_FAILURE() << "error: " << varn::testing::error_text_of(block);
      return blocks;
    }
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// One packet lost in the middle of a spurt: the next packet's FEC data
// rebuilds it much closer to the original than concealment would.
TEST(OpusCodecTest, ALostPacketIsRecoveredFromTheNextOnesFecData) {
  // At this rate libopus spends enough on the redundancy for it to show
  // (which frames get it is libopus's own decision).
  ASSERT_RESULT_OK_AND_ASSIGN(auto encoder, new_encoder({true, 15, 64000}));
  const auto packets = encode_all(encoder, voice_like(30));
  constexpr size_t kLost = 20;
  const auto reference = decode_stream(packets, std::nullopt, std::nullopt);
  const auto recovered = decode_stream(packets, kLost, std::nullopt);
  const auto concealed = decode_stream(packets, kLost, kLost + 1);
  const size_t slot = kLost + 1;  // the first pop is silence
  EXPECT_FALSE(recovered[slot].silent());
  const double fec_snr = testing::snr_db(reference[slot].samples(), recovered[slot].samples());
  const double plc_snr = testing::snr_db(reference[slot].samples(), concealed[slot].samples());
  EXPECT_GE(fec_snr, 20.0);
  EXPECT_GE(fec_snr, plc_snr + 10.0);
}

// A bare libopus decoder driven by the pops of its own jitter buffer: a
// played packet is decoded as is, after an FEC decode of it into a scratch
// block when the buffer dropped the packet before; a lost slot is decoded
// from the next packet's FEC data, or concealed; silence is zeros.
class BareDecoder {
 public:
  BareDecoder() {
    int rc = 0;
    decoder_ = opus_decoder_create(48000, static_cast<int>(kChannels), &rc);
    EXPECT_EQ(rc, OPUS_OK);
  }
  ~BareDecoder() { opus_decoder_destroy(decoder_); }
  BareDecoder(const BareDecoder&) = delete;
  BareDecoder& operator=(const BareDecoder&) = delete;

  JitterBuffer& jitter() { return jitter_; }

  std::vector<float> decode_next() {
    std::vector<float> pcm(kSamplesPerBlock, 0.0f);
    const JitterPop pop = jitter_.pop();
    if (const auto* play = std::get_if<JitterPlay>(&pop)) {
      if (play->accelerated) {
        std::vector<float> scratch(kSamplesPerBlock, 0.0f);
        call(play->payload, scratch.data(), 1);
      }
      call(play->payload, pcm.data(), 0);
    } else if (const auto* lost = std::get_if<JitterLost>(&pop)) {
      if (lost->next_payload) {
        call(*lost->next_payload, pcm.data(), 1);
      } else {
        EXPECT_EQ(opus_decode_float(decoder_, nullptr, 0, pcm.data(), kFramesPerBlock, 1),
                  static_cast<int>(kFramesPerBlock));
      }
    }
    return pcm;
  }

 private:
  void call(std::span<const uint8_t> payload, float* pcm, int fec) {
    EXPECT_EQ(opus_decode_float(decoder_, payload.data(), static_cast<opus_int32>(payload.size()),
                                pcm, kFramesPerBlock, fec),
              static_cast<int>(kFramesPerBlock));
  }

  ::OpusDecoder* decoder_ = nullptr;
  JitterBuffer jitter_;
};

// Bursts long enough for the jitter buffer to drop packets, and lost
// packets inside the spurt: every block is the bare decoder's, bit for bit.
TEST(OpusCodecTest, AfterDroppedPacketsBlocksMatchABareDecoderBitForBit) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto encoder, new_encoder({true, 15, 64000}));
  const auto packets = encode_all(encoder, voice_like(80));
  ASSERT_RESULT_OK_AND_ASSIGN(auto decoder, new_decoder());
  BareDecoder bare;
  size_t next = 0;
  auto arrive = [&](size_t count) {
    for (; count > 0 && next < packets.size(); --count, ++next) {
      if (next % 17 == 9) continue;  // lost on the way
      decoder.jitter().push(packets[next].packet());
      bare.jitter().push(packets[next].packet());
    }
  };
  for (size_t pop = 0; next < packets.size() || decoder.jitter().slot_count() > 0; ++pop) {
    // Ten packets at once every ten pops; one at a time in between.
    arrive(pop % 10 == 0 ? 10 : (pop % 10 < 4 ? 1 : 0));
    auto block = decoder.decode_next();
    ASSERT_TRUE(block);
    const auto expected = bare.decode_next();
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), block->samples().begin()))
        << "block " << pop;
  }
  const JitterStats& stats = decoder.jitter().stats();
  EXPECT_GE(stats.audio_voice_accelerated, 2u);
  EXPECT_GE(stats.audio_lost_fec, 1u);
  EXPECT_EQ(stats, bare.jitter().stats());
}

TEST(OpusCodecTest, SteadyEncodingAndDecodingAllocateNothing) {
  ASSERT_RESULT_OK_AND_ASSIGN(auto encoder, new_encoder());
  ASSERT_RESULT_OK_AND_ASSIGN(auto decoder, new_decoder());
  const auto audio = voice_like(1);
  auto step = [&] {
    encoder.advance_time_point();
    AudioBlock block;
    std::copy(audio.begin(), audio.end(), block.samples().begin());
    auto packet = encoder.encode(std::move(block));
    ASSERT_TRUE(packet);
    JitterPacket jitter_packet;
    jitter_packet.payload = packet->payload;
    jitter_packet.sequence_number = packet->sequence_number;
    jitter_packet.time_point = packet->time_point;
    decoder.jitter().push(jitter_packet);
    ASSERT_TRUE(decoder.decode_next());
  };
  for (int k = 0; k < 300; ++k) step();  // every jitter slot has held a packet
  const size_t before = testing::allocation_count();
  for (int k = 0; k < 500; ++k) step();
  EXPECT_EQ(testing::allocation_count(), before);
}

}  // namespace
}  // namespace oru::audio
