// Cost of one 10 ms frame through the voice activity network, against a bare
// 960-point KISS FFT run in the same process (the network does two of them
// per frame besides the pitch search and the layers).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "vad_network/network.h"
#include "vad_network/real_fft.h"

namespace {

using Clock = std::chrono::steady_clock;
using vad_network::kFrameSize;
using vad_network::kWindowSize;

constexpr size_t kFrames = 3000;  // 30 s of audio
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A vowel-like signal with some noise: harmonics of a gliding 120 Hz
// fundamental.
std::vector<float> test_signal() {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0, 200);
  std::vector<float> out(kFrames * kFrameSize);
  double phase = 0;
  for (size_t n = 0; n < out.size(); ++n) {
    const double f0 = 120 + 20 * std::sin(n / 48000.0);
    phase += 2 * std::numbers::pi * f0 / 48000;
    double v = 0;
    for (int k = 1; k <= 12; ++k) v += 4000.0 / k * std::sin(k * phase);
    out[n] = static_cast<float>(v) + noise(rng);
  }
  return out;
}

}  // namespace

int main() {
  const auto signal = test_signal();
  double best_frame = 1e9;
  double best_fft = 1e9;
  float checksum = 0;
  for (int round = 0; round < kRounds; ++round) {
    vad_network::VoiceActivityNetwork network;
    auto start = Clock::now();
    for (size_t i = 0; i < kFrames; ++i) {
      checksum += network.process_frame(
          std::span<const float, kFrameSize>(signal.data() + i * kFrameSize, kFrameSize));
    }
    best_frame = std::min(best_frame, seconds_since(start) / kFrames);

    vad_network::RealFft fft;
    vad_network::Spectrum out;
    start = Clock::now();
    for (size_t i = 0; i + 2 <= kFrames; ++i) {
      fft.forward(std::span<const float, kWindowSize>(signal.data() + i * kFrameSize, kWindowSize),
                  out);
      checksum += out[1].real() * 1e-12f;
    }
    best_fft = std::min(best_fft, seconds_since(start) / (kFrames - 1));
  }
  std::printf("voice activity network: %.1f us per 10 ms frame (%.2f%% of one core in real time)\n",
              best_frame * 1e6, best_frame / 0.01 * 100);
  std::printf("bare 960-point KISS FFT: %.1f us; one frame costs %.1f FFTs\n", best_fft * 1e6,
              best_frame / best_fft);
  std::printf("(checksum %g)\n", checksum);
}
