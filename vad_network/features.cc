#include "vad_network/features.h"

#include <algorithm>
#include <cmath>

namespace vad_network {

namespace {

// Band edges in units of 4 bins (200 Hz).
constexpr std::array<int, kNumBands> kBandEdges = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                   14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};
constexpr int kBinsPerEdgeUnit = 4;
constexpr float kSilenceEnergy = 0.04f;

// Sums bin_value(k) into the bands with triangular weights; the first and
// last band, which have only half a triangle, count double.
template <class BinValue>
BandValues band_sums(BinValue&& bin_value) {
  BandValues sums{};
  for (size_t b = 0; b + 1 < kNumBands; ++b) {
    const int start = kBinsPerEdgeUnit * kBandEdges[b];
    const int width = kBinsPerEdgeUnit * (kBandEdges[b + 1] - kBandEdges[b]);
    for (int j = 0; j < width; ++j) {
      const float e = bin_value(start + j);
      const float f = static_cast<float>(j) / width;
      sums[b] += (1 - f) * e;
      sums[b + 1] += f * e;
    }
  }
  sums[0] *= 2;
  sums[kNumBands - 1] *= 2;
  return sums;
}

BandValues band_correlation(const Spectrum& x, const Spectrum& p) {
  return band_sums([&](int k) { return x[k].real() * p[k].real() + x[k].imag() * p[k].imag(); });
}

// The spectrum of `samples` under the analysis window, scaled by 1/960.
void windowed_spectrum(const float* samples, const CommonTables& tables, RealFft& fft,
                       Spectrum& out) {
  std::array<float, kWindowSize> windowed;
  for (size_t i = 0; i < kWindowSize; ++i) windowed[i] = samples[i] * tables.window[i];
  fft.forward(windowed, out);
  for (auto& bin : out) bin *= 1.0f / kWindowSize;
}

// High-pass biquad (1 - 2z^-1 + z^-2) / (1 - 1.99599z^-1 + 0.996z^-2),
// computed in double: removes DC and rumble below about 50 Hz.
//
// A NaN or infinite sample would stay in the filter memory for good and turn
// every later frame into NaN, which the network scores as no speech: one bad
// sample would mute the voice for the rest of the stream. Such samples count
// as 0, and finite ones are limited to +-1e9 (about 150 dB above full scale)
// so that the memory stays finite.
void high_pass(std::span<const float, kFrameSize> in, std::span<float, kFrameSize> out,
               std::array<float, 2>& memory) {
  constexpr float kA1 = 1.99599f;
  constexpr float kA2 = 0.996f;
  constexpr double kSampleLimit = 1e9;
  for (size_t i = 0; i < kFrameSize; ++i) {
    const double x =
        std::isfinite(in[i]) ? std::clamp<double>(in[i], -kSampleLimit, kSampleLimit) : 0;
    const double y = x + memory[0];
    memory[0] = static_cast<float>(memory[1] + (kA1 * y - 2 * x));
    memory[1] = static_cast<float>(x - kA2 * y);
    out[i] = static_cast<float>(y);
  }
}

// Log10 band energies, each at least 7 below the running maximum and 1.5
// below the previous band.
BandValues floored_log_spectrum(const BandValues& energy) {
  BandValues ly;
  float log_max = -2;
  float follow = -2;
  for (size_t b = 0; b < kNumBands; ++b) {
    float l = std::log10(energy[b] + 0.01f);
    l = std::max(l, log_max - 7);
    l = std::max(l, follow - 1.5f);
    ly[b] = l;
    log_max = std::max(log_max, l);
    follow = l;
  }
  return ly;
}

float squared_distance(const BandValues& a, const BandValues& b) {
  float sum = 0;
  for (size_t k = 0; k < kNumBands; ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
  return sum;
}

}  // namespace

BandValues band_energy(const Spectrum& x) {
  return band_sums([&](int k) { return std::norm(x[k]); });
}

BandValues dct(const CommonTables& tables, const BandValues& in) {
  constexpr float kScale = 0.30151134457776363f;  // sqrt(2/22)
  BandValues out;
  for (size_t k = 0; k < kNumBands; ++k) {
    float sum = 0;
    for (size_t j = 0; j < kNumBands; ++j) sum += in[j] * tables.dct[j][k];
    out[k] = kScale * sum;
  }
  return out;
}

std::optional<Features> analyse_frame(std::span<const float, kFrameSize> frame,
                                      const CommonTables& tables, RealFft& fft,
                                      NetworkState& state) {
  auto& history = state.history;
  std::copy(history.begin() + kFrameSize, history.end(), history.begin());
  high_pass(frame, std::span<float, kFrameSize>(history.end() - kFrameSize, kFrameSize),
            state.filter_memory);

  Spectrum x;
  windowed_spectrum(history.data() + (kHistorySize - kWindowSize), tables, fft, x);
  const BandValues ex = band_energy(x);

  const int period = pitch_period(history, state.pitch);
  Spectrum p;
  windowed_spectrum(history.data() + (kMaxPeriod - period), tables, fft, p);
  const BandValues ep = band_energy(p);
  BandValues correlation = band_correlation(x, p);
  for (size_t b = 0; b < kNumBands; ++b) correlation[b] /= std::sqrt(0.001f + ex[b] * ep[b]);

  Features features{};
  const BandValues pitch_cepstrum = dct(tables, correlation);
  std::copy_n(pitch_cepstrum.begin(), 6, features.begin() + 34);
  features[34] -= 1.3f;
  features[35] -= 0.9f;
  features[40] = 0.01f * static_cast<float>(period - 300);

  const BandValues ly = floored_log_spectrum(ex);
  float energy = 0;
  for (float e : ex) energy += e;
  if (energy < kSilenceEnergy) return std::nullopt;

  BandValues cepstrum = dct(tables, ly);
  cepstrum[0] -= 12;
  cepstrum[1] -= 4;
  auto& memory = state.cepstral_memory;
  const uint32_t index = state.memory_index;
  memory[index] = cepstrum;
  const BandValues& c0 = memory[index];
  const BandValues& c1 = memory[(index + kCepstralMemory - 1) % kCepstralMemory];
  const BandValues& c2 = memory[(index + kCepstralMemory - 2) % kCepstralMemory];
  state.memory_index = (index + 1) % kCepstralMemory;

  for (size_t k = 0; k < 6; ++k) {
    features[k] = c0[k] + c1[k] + c2[k];
    features[22 + k] = c0[k] - c2[k];
    features[28 + k] = c0[k] - 2 * c1[k] + c2[k];
  }
  for (size_t k = 6; k < kNumBands; ++k) features[k] = c0[k];

  float variability = 0;
  for (size_t i = 0; i < kCepstralMemory; ++i) {
    float min_distance = 1e15f;
    for (size_t j = 0; j < kCepstralMemory; ++j) {
      if (j != i) min_distance = std::min(min_distance, squared_distance(memory[i], memory[j]));
    }
    variability += min_distance;
  }
  features[41] = variability / kCepstralMemory - 2.1f;
  return features;
}

}  // namespace vad_network
