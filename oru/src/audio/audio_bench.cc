// Cost per 20 ms block of each audio stage next to bare libsamplerate and
// libopus doing the same work on the same audio, and the heap allocations
// each stage makes per block once warmed up (malloc calls of any kind,
// operator new included). Prints one line per stage.
#include <opus/opus.h>
#include <samplerate.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "oru/src/audio/jitter.h"
#include "oru/src/audio/opus.h"
#include "oru/src/audio/resampler.h"
#include "oru/src/audio/testing/tone.h"

// Counting malloc and friends: glibc's own functions do the work.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}
namespace {
std::atomic<size_t> g_mallocs{0};
}
extern "C" void* malloc(size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

namespace {

using namespace oru::audio;
using Clock = std::chrono::steady_clock;

constexpr int kWarmupBlocks = 300;
constexpr int kBlocks = 3000;  // a minute of audio

struct Measure {
  double us_per_block;
  double allocations_per_block;
};

template <class Step>
Measure measure(Step step) {
  for (int k = 0; k < kWarmupBlocks; ++k) step(k);
  const size_t mallocs = g_mallocs.load();
  const auto start = Clock::now();
  for (int k = 0; k < kBlocks; ++k) step(k);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds * 1e6 / kBlocks, static_cast<double>(g_mallocs.load() - mallocs) / kBlocks};
}

void report(const char* stage, Measure ours, Measure bare) {
  std::printf(
      "%-34s %8.2f us/block  bare %8.2f us/block  ratio %5.2f  allocs/block %.2f (bare %.2f)\n",
      stage, ours.us_per_block, bare.us_per_block, ours.us_per_block / bare.us_per_block,
      ours.allocations_per_block, bare.allocations_per_block);
}

void bench_ingress(uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  const size_t per_block = rate / 50 * channels;
  const auto audio = oru::audio::testing::sine(1000, rate, rate / 50, channels, 0.5f);
  IngressResampler ingress(rate, stereo);
  const Measure ours = measure([&](int) {
    std::span<const float> input = audio;
    while (auto block = ingress.push(input)) {
    }
  });
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error);
  std::vector<float> out(kSamplesPerBlock * 2);
  const Measure bare = measure([&](int) {
    SRC_DATA data{};
    data.data_in = audio.data();
    data.input_frames = static_cast<long>(per_block / channels);
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size() / channels);
    data.src_ratio = 48000.0 / rate;
    src_process(state, &data);
  });
  src_delete(state);
  char name[64];
  std::snprintf(name, sizeof name, "ingress %u Hz %s", rate, stereo ? "stereo" : "mono");
  report(name, ours, bare);
}

void bench_egress(uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  const auto audio = oru::audio::testing::sine(1000, 48000, kFramesPerBlock, 2, 0.5f);
  EgressResampler egress(rate, stereo);
  std::vector<float> out(rate / 50 * channels);
  auto source = [&]() -> Result<std::optional<AudioBlock>, AudioError> {
    AudioBlock block;
    std::copy(audio.begin(), audio.end(), block.samples().begin());
    return std::optional<AudioBlock>(std::move(block));
  };
  const Measure ours = measure([&](int) { (void)egress.pull(out, source); });
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error);
  std::vector<float> in(kSamplesPerBlock);
  const Measure bare = measure([&](int) {
    std::copy(audio.begin(), audio.begin() + static_cast<long>(kFramesPerBlock * channels),
              in.begin());
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(kFramesPerBlock);
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size() / channels);
    data.src_ratio = rate / 48000.0;
    src_process(state, &data);
  });
  src_delete(state);
  char name[64];
  std::snprintf(name, sizeof name, "egress %u Hz %s", rate, stereo ? "stereo" : "mono");
  report(name, ours, bare);
}

// The same voice-like stereo block every time.
std::vector<float> voice_block() {
  std::vector<float> out(kSamplesPerBlock, 0.0f);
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
  std::vector<float> pcm(audio);
  unsigned char packet[kMaxPacketBytes];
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
  uint32_t time_point = 0;
  const Measure decode_ours = measure([&](int k) {
    JitterPacket jitter_packet;
    jitter_packet.payload = std::span<const uint8_t>(packet, static_cast<size_t>(packet_bytes));
    jitter_packet.sequence_number = static_cast<uint32_t>(k);
    jitter_packet.time_point = time_point += kTicksPerBlock;
    decoder->jitter().push(jitter_packet);
    (void)decoder->decode_next();
  });
  int error = 0;
  ::OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  const Measure decode_bare = measure(
      [&](int) { opus_decode_float(dec, packet, packet_bytes, pcm.data(), kFramesPerBlock, 0); });
  opus_decoder_destroy(dec);
  report("opus decode with jitter buffer", decode_ours, decode_bare);
}

}  // namespace

int main() {
  std::printf("per 20 ms block; %d blocks after %d to warm up\n", kBlocks, kWarmupBlocks);
  bench_ingress(16000, false);
  bench_ingress(44100, true);
  bench_egress(16000, false);
  bench_egress(44100, true);
  bench_codec();
  return 0;
}
