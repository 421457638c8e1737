// Cost per 20 ms block of each audio stage next to bare libsamplerate and
// libopus doing the same work on the same audio, and the heap allocations
// each stage makes per block once warmed up (malloc calls of any kind,
// operator new included). Prints one line per stage.
#include <opus/opus.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "oru/src/audio/decoder.h"
#include "oru/src/audio/encoder.h"
#include "oru/src/audio/jitter.h"
#include "oru/src/audio/opus.h"
#include "oru/src/audio/resampler.h"
#include "oru/src/audio/sample_guard.h"
#include "oru/src/audio/testing/tone.h"

// Counting malloc and friends: glibc's own functions do the work.
extern "C" {
// These are glibc's internal allocators: the overrides below forward to them, so counting never
// calls back into the overrides themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}
namespace {
// Relaxed order is enough because only the running total is read; it is never used to order other
// memory.
std::atomic<size_t> g_mallocs{0};
}
// Defining malloc in the program replaces glibc's for every caller in the process. free is not
// counted, so the figures are acquisitions only.
extern "C" void* malloc(size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// Every realloc counts as one, whether it grows, shrinks or starts from null.
extern "C" void* realloc(void* p, size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

namespace {

using namespace oru::audio;
using Clock = std::chrono::steady_clock;

// 300 blocks, 6 s of audio, run untimed and uncounted before each measurement.
constexpr int kWarmupBlocks = 300;
constexpr int kBlocks = 3000;  // a minute of audio

struct Measure {
  double us_per_block;
  double allocations_per_block;
};

// Runs the warm-up, snapshots the counter, times kBlocks steps and divides both figures by
// kBlocks; the index handed to step restarts at 0 for the timed loop.
template <class Step>
Measure measure(Step step) {
  for (int k = 0; k < kWarmupBlocks; ++k) step(k);
  const size_t mallocs = g_mallocs.load();
  const auto start = Clock::now();
  for (int k = 0; k < kBlocks; ++k) step(k);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds * 1e6 / kBlocks, static_cast<double>(g_mallocs.load() - mallocs) / kBlocks};
}

// 20000 us is one block of real time: a stage at 50 us per block runs 400 times faster than real
// time. The ratio is ours over bare, so a ratio above 1 means slower than the bare libraries.
void report(const char* stage, Measure ours, Measure bare) {
  std::printf(
      "%-34s %8.2f us/block (%6.0fx realtime)  bare %8.2f us/block  ratio %5.2f  "
      "allocs/block %.2f (bare %.2f)\n",
      stage, ours.us_per_block, 20000.0 / ours.us_per_block, bare.us_per_block,
      ours.us_per_block / bare.us_per_block, ours.allocations_per_block,
      bare.allocations_per_block);
}

// A line for a stage at the caller's rate and layout ("encoder 16000 Hz mono").
void report(const char* stage, uint32_t rate, bool stereo, Measure ours, Measure bare) {
  char name[64];
  // snprintf cuts a longer name to 63 characters.
  std::snprintf(name, sizeof name, "%s %u Hz %s", stage, rate, stereo ? "stereo" : "mono");
  report(name, ours, bare);
}

// One bare libsamplerate step over whole frames; returns the frames written.
size_t bare_convert(SRC_STATE* state, std::span<const float> in, std::span<float> out,
                    size_t channels, double ratio) {
  SRC_DATA data{};
  data.data_in = in.data();
  // libsamplerate counts frames, so sample counts are divided by channels: 882 stereo samples are
  // 441 frames.
  data.input_frames = static_cast<long>(in.size() / channels);
  data.data_out = out.data();
  data.output_frames = static_cast<long>(out.size() / channels);
  // end_of_input stays 0 from the zeroed SRC_DATA, so the state keeps streaming across calls.
  data.src_ratio = ratio;
  src_process(state, &data);
  return static_cast<size_t>(data.output_frames_gen);
}

void bench_ingress(uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  // One 20 ms block of input samples: 44100 Hz stereo gives 882 frames, 1764 samples.
  const size_t per_block = rate / 50 * channels;
  const auto audio = oru::audio::testing::sine(1000, rate, rate / 50, channels, 0.5f);
  IngressResampler ingress(rate, stereo);
  const Measure ours = measure([&](int) {
    std::span<const float> input = audio;
    // Drains every whole block this push makes; the body is empty because only the work is
    // measured.
    while (auto block = ingress.push(input)) {
    }
  });
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error);
  // Room for two 48 kHz blocks, while 20 ms of input converts to about one.
  std::vector<float> out(kSamplesPerBlock * 2);
  const Measure bare = measure([&](int) {
    bare_convert(state, std::span(audio).first(per_block), out, channels, 48000.0 / rate);
  });
  src_delete(state);
  report("ingress", rate, stereo, ours, bare);
}

void bench_egress(uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  const auto audio = oru::audio::testing::sine(1000, 48000, kFramesPerBlock, 2, 0.5f);
  EgressResampler egress(rate, stereo);
  // Exactly 20 ms at the output rate, such as 320 samples at 16 kHz mono.
  std::vector<float> out(rate / 50 * channels);
  // Hands over a full copy of the same block on every call, so pull never runs dry.
  auto source = [&]() -> Result<std::optional<AudioBlock>, AudioError> {
    AudioBlock block;
    std::copy(audio.begin(), audio.end(), block.samples().begin());
    return std::optional<AudioBlock>(std::move(block));
  };
  const Measure ours = measure([&](int) { (void)egress.pull(out, source); });
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error);
  std::vector<float> in(kSamplesPerBlock);
  // The bare side copies one block's worth of samples in the output layout before converting, as
  // ours copies the block in its source.
  const Measure bare = measure([&](int) {
    std::copy(audio.begin(), audio.begin() + static_cast<long>(kFramesPerBlock * channels),
              in.begin());
    bare_convert(state, std::span(in).first(kFramesPerBlock * channels), out, channels,
                 rate / 48000.0);
  });
  src_delete(state);
  report("egress", rate, stereo, ours, bare);
}

// The same voice-like stereo block every time.
std::vector<float> voice_block() {
  std::vector<float> out(kSamplesPerBlock, 0.0f);
  // Five harmonics of 220 Hz, the h-th at 0.3 / h, added sample by sample into one interleaved
  // block.
  for (int harmonic = 1; harmonic <= 5; ++harmonic) {
    const auto tone = oru::audio::testing::sine(220.0 * harmonic, 48000, kFramesPerBlock, 2,
                                                0.3f / static_cast<float>(harmonic));
    for (size_t k = 0; k < out.size(); ++k) out[k] += tone[k];
  }
  return out;
}

::OpusEncoder* bare_encoder(const OpusEncoderSettings& settings) {
  int error = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  // In-band FEC on, constant bitrate and a voice signal, with loss and bitrate taken from
  // settings.
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(settings.packet_loss_perc));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(settings.bitrate_bps));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return enc;
}

void bench_codec() {
  const OpusEncoderSettings settings;  // VoIP, 32 kbit/s, 15 % loss
  const auto audio = voice_block();
  auto encoder = OpusEncoderState::create(settings);
  if (!encoder) return;
  const Measure encode_ours = measure([&](int) {
    encoder->advance_time_point();
    AudioBlock block;
    std::copy(audio.begin(), audio.end(), block.samples().begin());
    (void)encoder->encode(std::move(block));
  });
  ::OpusEncoder* enc = bare_encoder(settings);
  // Copied on each step so the bare side also pays for one block copy, as ours does when filling
  // its AudioBlock.
  std::vector<float> pcm(audio);
  unsigned char packet[kMaxPacketBytes];
  // Keeps the last encoded packet, which both decode measurements then decode over and over.
  int packet_bytes = 0;
  const Measure encode_bare = measure([&](int) {
    std::copy(audio.begin(), audio.end(), pcm.begin());
    packet_bytes = opus_encode_float(enc, pcm.data(), kFramesPerBlock, packet, sizeof packet);
  });
  opus_encoder_destroy(enc);
  report("opus encode (VoIP 32 kbit/s)", encode_ours, encode_bare);

  // Decoding: the decoder gets each packet through its jitter buffer.
  auto decoder = OpusDecoderState::create(std::nullopt);
  if (!decoder) return;
  // Advanced by kTicksPerBlock per packet so each packet sits one block after the last.
  uint32_t time_point = 0;
  const Measure decode_ours = measure([&](int k) {
    JitterPacket jitter_packet;
    // The payload is the same every time; only the sequence number and time point change.
    jitter_packet.payload = std::span<const uint8_t>(packet, static_cast<size_t>(packet_bytes));
    jitter_packet.sequence_number = static_cast<uint32_t>(k);
    jitter_packet.time_point = time_point += kTicksPerBlock;
    decoder->jitter().push(jitter_packet);
    (void)decoder->decode_next();
  });
  int error = 0;
  ::OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  const Measure decode_bare = measure([&](int) {
    // A negative return is a libopus error; the benchmark aborts rather than time a failed decode.
    if (opus_decode_float(dec, packet, packet_bytes, pcm.data(), kFramesPerBlock, 0) < 0) {
      std::abort();
    }
  });
  opus_decoder_destroy(dec);
  report("opus decode with jitter buffer", decode_ours, decode_bare);
}

// The voice-like block in the caller's layout (mono: the left channel).
std::vector<float> voice_input(size_t frames, bool stereo) {
  const auto block = voice_block();
  std::vector<float> out;
  for (size_t frame = 0; frame < frames; ++frame) {
    // Cycles through the block's frames; the block is interleaved, so frame 965 with 960-frame
    // blocks reads index 10.
    const size_t at = (frame % kFramesPerBlock) * 2;
    // The left sample, the only one mono keeps.
    out.push_back(block[at]);
    if (stereo) out.push_back(block[at + 1]);
  }
  return out;
}

// The whole encoder (resampling, pipeline, Opus, datagram) against bare
// libsamplerate and libopus doing the same conversion and encoding.
void bench_encoder(uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  const size_t per_block = rate / 50 * channels;
  // One 20 ms block at the caller's rate and layout, such as 320 frames at 16 kHz.
  const auto audio = voice_input(rate / 50, stereo);
  EncoderConfig config;
  config.sample_rate_hz = rate;
  config.stereo = stereo;
  auto encoder = Encoder::create(0, config);
  if (!encoder) return;
  const Measure ours = measure([&](int) {
    (void)encoder->push(audio);
    // Pops until the encoder has nothing ready or reports an error.
    while (true) {
      auto popped = encoder->pop();
      if (!popped || !*popped) break;
    }
  });

  ::OpusEncoder* enc = bare_encoder(config.opus);
  SRC_STATE* state = nullptr;
  // At 48 kHz there is no conversion; the block is copied instead.
  if (rate != 48000) {
    int error = 0;
    state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error);
  }
  std::vector<float> converted(kSamplesPerBlock * 2);
  std::vector<float> pcm(kSamplesPerBlock);
  unsigned char packet[kMaxPacketBytes];
  const Measure bare = measure([&](int) {
    // For the copying path: the whole block's frames.
    size_t frames = per_block / channels;
    if (state != nullptr) {
      frames = bare_convert(state, audio, converted, channels, 48000.0 / rate);
    } else {
      std::copy(audio.begin(), audio.end(), converted.begin());
    }
    for (size_t frame = 0; frame < kFramesPerBlock; ++frame) {
      // When the converter gives fewer frames than a block, the last one is repeated; with none,
      // frame 0 is read. For mono, from + channels - 1 is the same sample, so both channels carry
      // it.
      const size_t from = std::min(frame, frames > 0 ? frames - 1 : 0) * channels;
      // Mono input is spread to both channels with kMonoToStereoGain; stereo passes through at
      // unit gain.
      pcm[frame * 2] = converted[from] * (stereo ? 1.0f : kMonoToStereoGain);
      pcm[frame * 2 + 1] = converted[from + channels - 1] * (stereo ? 1.0f : kMonoToStereoGain);
    }
    if (opus_encode_float(enc, pcm.data(), kFramesPerBlock, packet, sizeof packet) < 0) {
      std::abort();
    }
  });
  if (state != nullptr) src_delete(state);
  opus_encoder_destroy(enc);
  report("encoder", rate, stereo, ours, bare);
}

// The whole decoder (datagram, jitter buffer, Opus, pipeline, resampling)
// against bare libopus and libsamplerate decoding and converting the same
// packets.
void bench_decoder(uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  // Packets come from a default encoder fed mono voice, one for each warm-up and timed step, so
  // the decoder never runs short.
  auto encoder = Encoder::create(0, {});
  if (!encoder) return;
  std::vector<std::vector<uint8_t>> datagrams;
  const auto audio = voice_input(kFramesPerBlock, false);
  for (int k = 0; k < kWarmupBlocks + kBlocks; ++k) {
    (void)encoder->push(audio);
    auto popped = encoder->pop();
    // Any encoder failure ends this bench without printing a line.
    if (!popped || !*popped) return;
    datagrams.emplace_back((*popped)->begin(), (*popped)->end());
  }
  auto decoder = Decoder::create({rate, stereo}, std::nullopt);
  if (!decoder) return;
  // One 20 ms block at the output rate and layout per pop.
  std::vector<float> out(rate / 50 * channels);
  int next = 0;
  // next walks the datagrams in order, one per step, warm-up included.
  const Measure ours = measure([&](int) {
    (void)decoder->push(datagrams[static_cast<size_t>(next++)]);
    (void)decoder->pop(out);
  });

  // The same packets, read by the decoder's own reader beforehand.
  std::vector<varn::AudioPacket> packets;
  for (const auto& datagram : datagrams) {
    auto read = varn::decode_media_datagram(std::span(datagram).subspan(1));
    packets.push_back(std::get<varn::AudioDatagram>(*read).audio);
  }
  int error = 0;
  ::OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  SRC_STATE* state = nullptr;
  if (rate != 48000) state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error);
  std::vector<float> pcm(kSamplesPerBlock);
  std::vector<float> layout(kSamplesPerBlock);
  // Restarted so the bare side decodes the same packets in the same order.
  next = 0;
  const Measure bare = measure([&](int) {
    const auto& packet = packets[static_cast<size_t>(next++)];
    if (opus_decode_float(dec, packet.payload.data(),
                          static_cast<opus_int32>(packet.payload.size()), pcm.data(),
                          kFramesPerBlock, 0) < 0) {
      std::abort();
    }
    for (size_t frame = 0; frame < kFramesPerBlock; ++frame) {
      if (stereo) {
        layout[frame * 2] = pcm[frame * 2];
        layout[frame * 2 + 1] = pcm[frame * 2 + 1];
      } else {
        // Mono: both channels are scaled by kStereoToMonoGain and averaged.
        layout[frame] =
            (pcm[frame * 2] * kStereoToMonoGain + pcm[frame * 2 + 1] * kStereoToMonoGain) * 0.5f;
      }
    }
    if (state != nullptr) {
      bare_convert(state, std::span(layout).first(kFramesPerBlock * channels), out, channels,
                   rate / 48000.0);
    } else {
      // At 48 kHz the layout buffer goes straight to the output.
      std::copy(layout.begin(), layout.begin() + static_cast<long>(out.size()), out.begin());
    }
  });
  if (state != nullptr) src_delete(state);
  opus_decoder_destroy(dec);
  report("decoder", rate, stereo, ours, bare);
}

// The guard every pushed block passes, against a bare copy of the block:
// usable samples (handed on as they are) and int16-sized ones (cleaned into
// the guard's own piece, with a warning a second).
void bench_sample_guard() {
  // 0.5 is usable as it is; 16000 is int16-sized and gets cleaned. The label is chosen by
  // comparing the amplitude with kSampleLimit.
  for (const float amplitude : {0.5f, 16000.0f}) {
    const auto audio = oru::audio::testing::sine(440, 48000, kFramesPerBlock, 2, amplitude);
    std::vector<float> out(kSamplesPerBlock);
    SampleGuard guard("capture");
    const Measure ours = measure([&](int) {
      // Ours copies whichever piece the guard hands on, cleaned or the input itself, so both sides
      // copy one block per step.
      guard.pass(
          audio,
          [&](std::span<const float> piece) { std::copy(piece.begin(), piece.end(), out.begin()); },
          Clock::now());
    });
    const Measure bare = measure([&](int) { std::copy(audio.begin(), audio.end(), out.begin()); });
    report(amplitude > kSampleLimit ? "sample guard, int16-sized" : "sample guard, usable", ours,
           bare);
  }
}

}  // namespace

int main() {
  // Stages run in a fixed order, each printing its own line; the encoder and decoder are measured
  // at 16 and 48 kHz, mono and stereo.
  std::printf("per 20 ms block; %d blocks after %d to warm up\n", kBlocks, kWarmupBlocks);
  bench_ingress(16000, false);
  bench_ingress(44100, true);
  bench_egress(16000, false);
  bench_egress(44100, true);
  bench_codec();
  bench_sample_guard();
  for (uint32_t rate : {16000u, 48000u}) {
    for (bool stereo : {false, true}) bench_encoder(rate, stereo);
  }
  for (uint32_t rate : {16000u, 48000u}) {
    for (bool stereo : {false, true}) bench_decoder(rate, stereo);
  }
  return 0;
}
