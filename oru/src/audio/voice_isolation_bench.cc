// Cost per 20 ms block of the voice isolation effect on the calling core,
// next to the cost of its three networks alone for the block's two hops
// (encoder and both decoders, as when every stage runs), measured in turn in
// the same run so that machine load weighs on both alike. Each is timed by
// the thread's CPU clock (its cost, whatever else the machine runs) and by
// the wall clock (which also counts the time the thread was preempted).
//
//   voice_isolation_bench [blocks]   (default 3000: one minute of audio)
//
// The input is speech-like: a harmonic tone whose level swells and fades in
// steady noise, so that the SNR sweeps through the enhancer's stages. Then
// rows for faint input beside speech and zeros: speech scaled by 1e-34 and
// a constant 1e-36 (normal floats whose powers and filter states fall below
// the float range inside the effect), and denormal samples (the tail of a
// fade computed in floats) as the effect would take them unguarded and as
// the sample guard hands them on to it.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "oru/src/audio/sample_guard.h"
#include "oru/src/audio/voice_isolation.h"

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_ms() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Runs `body`, adding its CPU and wall times to `cpu` and `wall`.
template <class F>
void timed(double& cpu, double& wall, F&& body) {
  const double cpu_start = thread_cpu_ms();
  const Clock::time_point wall_start = Clock::now();
  body();
  wall = std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count();
  cpu = thread_cpu_ms() - cpu_start;
}

struct Figures {
  double mean, p50, p99, max;
};

Figures figures(std::vector<double> ms) {
  double mean = 0;
  for (double v : ms) mean += v / ms.size();
  std::sort(ms.begin(), ms.end());
  return {mean, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// The encoder, then both decoders on its outputs.
bool run_networks(kavo::vi::SpeechModel& m) {
  auto copy = [](const kavo::nnef::Network& from, size_t o, kavo::nnef::Network& to, size_t i) {
    auto src = from.output(o);
    std::copy(src.begin(), src.end(), to.input(i).begin());
  };
  if (!m.encoder.run()) return false;
  const size_t erb_from[] = {4, 3, 2, 1, 0};
  for (size_t i = 0; i < 5; ++i) copy(m.encoder, erb_from[i], m.erb_decoder, i);
  copy(m.encoder, 4, m.df_decoder, 0);
  copy(m.encoder, 5, m.df_decoder, 1);
  return m.erb_decoder.run() && m.df_decoder.run();
}

// The speech-like input's sample at frame `t`, with `noise` added: a
// harmonic tone whose level swells and fades.
float speech_sample(size_t t, float noise) {
  const double seconds = t / 48000.0;
  const double level = 0.3 * std::max(0.0, std::sin(2 * M_PI * 0.7 * seconds));
  double voice = 0;
  for (int h = 1; h <= 6; ++h) voice += std::sin(2 * M_PI * 140 * h * seconds) / h;
  return static_cast<float>(level * voice) + noise;
}

// Faint input beside speech and zeros, each kind on an effect of its own,
// taken in turn block by block so that machine load weighs on all alike.
// Speech is the speech-like input's first second over and over; the
// denormals go in as the effect would take them unguarded and as the
// sample guard hands them on to it.
void bench_faint_input(int blocks) {
  using namespace oru::audio;
  constexpr size_t kSpeechBlocks = 50;
  std::vector<float> speech(kSpeechBlocks * kSamplesPerBlock);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (size_t f = 0; f < speech.size() / 2; ++f) {
    speech[2 * f] = speech[2 * f + 1] = speech_sample(f, noise(rng)) * kMonoToStereoGain;
  }
  std::vector<float> faint_speech(speech.size());
  std::transform(speech.begin(), speech.end(), faint_speech.begin(),
                 [](float s) { return s * 1e-34f; });
  const std::vector<float> zeros(kSamplesPerBlock, 0.0f);
  const std::vector<float> faint_constant(kSamplesPerBlock, 1e-36f);
  std::vector<float> denormals(kSamplesPerBlock);
  for (size_t i = 0; i < denormals.size(); ++i) {
    denormals[i] = (i % 3 == 0 ? -1e-40f : 1e-40f) * static_cast<float>(1 + i % 7);
  }
  SampleGuard guard("capture");
  struct Row {
    const char* name;
    const std::vector<float>& input;  // blocks of kSamplesPerBlock, played in a loop
    bool guarded;
    std::unique_ptr<VoiceIsolationEffect> effect;
    double cpu_ms = 0.0;
  };
  Row rows[] = {{"zeros", zeros, false, nullptr},
                {"speech", speech, false, nullptr},
                {"speech x 1e-34", faint_speech, false, nullptr},
                {"constant 1e-36", faint_constant, false, nullptr},
                {"denormals, unguarded", denormals, false, nullptr},
                {"denormals, through the guard", denormals, true, nullptr}};
  for (Row& row : rows) {
    auto made = VoiceIsolationEffect::create(true, 100.0f);
    if (!made) return;
    row.effect = std::move(*made);
  }
  BlockSlot slot{AudioBlock()};
  for (int b = 0; b < blocks; ++b) {
    for (Row& row : rows) {
      const size_t count = row.input.size() / kSamplesPerBlock;
      const std::span<const float> input(
          row.input.data() + (static_cast<size_t>(b) % count) * kSamplesPerBlock, kSamplesPerBlock);
      const std::span<float> block = slot->samples();
      if (row.guarded) {
        guard.pass(
            input,
            [&](std::span<const float> piece) {
              std::copy(piece.begin(), piece.end(), block.begin());
            },
            SampleGuard::Clock::now());
      } else {
        std::copy(input.begin(), input.end(), block.begin());
      }
      double cpu = 0.0, wall = 0.0;
      timed(cpu, wall, [&] { row.effect->process(slot); });
      row.cpu_ms += cpu / blocks;
    }
  }
  std::printf("faint input, %d blocks of each in turn (cpu ms per block):\n", blocks);
  for (const Row& row : rows) {
    std::printf("  %-30s mean %.3f  %.2fx zeros  %.2fx speech\n", row.name, row.cpu_ms,
                row.cpu_ms / rows[0].cpu_ms, row.cpu_ms / rows[1].cpu_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace oru::audio;
  const int blocks = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
  auto effect = VoiceIsolationEffect::create(true, 100.0f);
  auto model = kavo::vi::shared_model_slot().acquire();
  if (!effect || !model) {
    std::fprintf(stderr, "cannot load the model\n");
    return 1;
  }
  kavo::vi::SpeechModel networks = **model;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::normal_distribution<float> features(0.0f, 0.6f);

  std::vector<double> effect_cpu(blocks), effect_wall(blocks);
  std::vector<double> networks_cpu(blocks), networks_wall(blocks);
  bool ok = true;
  BlockSlot slot{AudioBlock()};
  size_t t = 0;
  for (int b = 0; b < blocks; ++b) {
    for (size_t f = 0; f < kFramesPerBlock; ++f, ++t) {
      const float sample = speech_sample(t, noise(rng));
      slot->samples()[2 * f] = slot->samples()[2 * f + 1] = sample * kMonoToStereoGain;
    }
    timed(effect_cpu[b], effect_wall[b], [&] { effect.value()->process(slot); });

    for (size_t i = 0; i < 2; ++i) {
      for (float& v : networks.encoder.input(i)) v = features(rng);
    }
    timed(networks_cpu[b], networks_wall[b],
          [&] { ok = ok && run_networks(networks) && run_networks(networks); });
  }
  if (!ok || effect.value()->failed()) {
    std::fprintf(stderr, "the networks failed\n");
    return 1;
  }
  std::printf("voice isolation, %d blocks of 20 ms on one core (ms per block):\n", blocks);
  auto row = [](const char* name, const std::vector<double>& ms) {
    const Figures f = figures(ms);
    std::printf("  %-16s mean %.3f  p50 %.3f  p99 %.3f  max %.3f\n", name, f.mean, f.p50, f.p99,
                f.max);
    return f.mean;
  };
  const double effect_mean = row("effect, cpu", effect_cpu);
  row("effect, wall", effect_wall);
  const double networks_mean = row("networks, cpu", networks_cpu);
  row("networks, wall", networks_wall);
  std::printf("  real-time factor %.3f; effect / networks alone %.2f\n", effect_mean / 20.0,
              effect_mean / networks_mean);
  bench_faint_input(std::min(blocks, 500));
  return 0;
}
