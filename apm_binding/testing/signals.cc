/*
 * Each generator fills a mono buffer of doubles at 48 kHz, then stereo_at_level scales it to the
 * requested RMS and writes every value twice, left then right. rms_dbfs measures such buffers back
 * and delayed builds an echo of them, both counting interleaved samples rather than frames.
 */
#include "apm_binding/testing/signals.h"

#include <cmath>
#include <numbers>
#include <random>

namespace apm_binding::testing {
namespace {

constexpr double kRateHz = 48000;

size_t frames_of(double seconds) {
  // Truncates toward zero: 5 s gives 240000 frames.
  return static_cast<size_t>(seconds * kRateHz);
}

std::vector<float> stereo_at_level(const std::vector<double>& mono, double level_dbfs) {
  double sum = 0;
  for (double v : mono) sum += v * v;
  // The gain that maps the buffer's RMS onto the target: a full-scale sine has an RMS of about
  // 0.707, so at -20 dBFS the scale is 0.1 / 0.707, about 0.141.
  const double scale = std::pow(10, level_dbfs / 20) / std::sqrt(sum / mono.size());
  std::vector<float> out;
  out.reserve(2 * mono.size());
  for (double v : mono) {
    out.push_back(static_cast<float>(v * scale));
    out.push_back(static_cast<float>(v * scale));
  }
  return out;
}

}  // namespace

std::vector<float> sine(double frequency_hz, double level_dbfs, double seconds) {
  std::vector<double> mono(frames_of(seconds));
  for (size_t i = 0; i < mono.size(); ++i) {
    mono[i] = std::sin(2 * std::numbers::pi * frequency_hz * i / kRateHz);
  }
  return stereo_at_level(mono, level_dbfs);
}

std::vector<float> white_noise(double level_dbfs, double seconds, unsigned seed) {
  // A fixed seed makes the noise the same on every run.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> mono(frames_of(seconds));
  for (double& v : mono) v = uniform(gen);
  return stereo_at_level(mono, level_dbfs);
}

std::vector<float> speech_like(double level_dbfs, double seconds) {
  std::vector<double> mono(frames_of(seconds));
  double phase = 0;
  for (size_t i = 0; i < mono.size(); ++i) {
    const double t = i / kRateHz;
    // Pitch glides between 110 and 170 Hz over about 1.4 s; accumulating the phase keeps the wave
    // continuous as the pitch changes.
    const double pitch_hz = 140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * pitch_hz / kRateHz;
    double voiced = 0;
    // Harmonics 1 to 12 at 1/h amplitude.
    for (int h = 1; h <= 12; ++h) voiced += std::sin(h * phase) / h;
    // Syllables of 125 ms, one in four silent.
    const double syllable = std::sin(std::numbers::pi * std::fmod(t * 8, 1.0));
    // Every fourth 125 ms slot, such as 0.375 to 0.5 s, is zeroed.
    const bool pause = static_cast<int>(t * 8) % 4 == 3;
    mono[i] = pause ? 0 : voiced * syllable * syllable;
  }
  return stereo_at_level(mono, level_dbfs);
}

double rms_dbfs(std::span<const float> samples) {
  double sum = 0;
  for (float v : samples) sum += double{v} * v;
  // The 1e-20 floor turns silence into -200 dB rather than minus infinity.
  return 10 * std::log10(sum / samples.size() + 1e-20);
}

std::vector<float> delayed(std::span<const float> signal, double delay_ms, double gain) {
  // The shift is in interleaved samples, two per frame: 40 ms gives 1920 frames, 3840 samples.
  const size_t shift = 2 * static_cast<size_t>(delay_ms * kRateHz / 1000);
  std::vector<float> out(signal.size(), 0.0f);
  for (size_t i = shift; i < signal.size(); ++i) {
    out[i] = static_cast<float>(signal[i - shift] * gain);
  }
  return out;
}

}  // namespace apm_binding::testing
