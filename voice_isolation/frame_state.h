// The per-channel signal processing of the speech enhancer: windowed
// short-time Fourier analysis and overlap-add synthesis, and the two input
// features of the encoder network with their running normalisations.
//
// Spectra are fft_size / 2 + 1 complex bins. The window is power
// complementary for hop_size = fft_size / 2, and analysis scales by wnorm,
// so analysis followed by synthesis with all gains 1 gives the input back
// delayed by hop_size samples. Nothing here allocates after construction.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "voice_isolation/real_fft.h"
#include "voice_isolation/speech_model.h"

namespace kavo::vi {

using Complex = std::complex<float>;

// The Vorbis power-complementary window: w[n] = sin(pi/2 sin^2(pi (n + 0.5)
// / size)), computed in double and stored in single precision.
std::vector<float> vorbis_window(uint32_t size);

// The starting values of the running normalisations: from -60 to -90 dB
// over the ERB bands, from 0.001 to 0.0001 over the deep-filtered bins.
std::vector<float> initial_erb_norm_state(uint32_t nb_erb);
std::vector<float> initial_unit_norm_state(uint32_t nb_df);

class FrameState {
 public:
  // Uses sr, fft_size, hop_size, nb_df and erb_widths of `params`. A hop
  // longer than half the transform stops the process ("assertion failed:
  // hop_size * 2 <= fft_size").
  explicit FrameState(const ModelParams& params);

  // Windows the previous fft_size - hop_size samples and the new hop, and
  // transforms them into `spectrum`, scaled by wnorm.
  void analysis(std::span<const float> hop, std::span<Complex> spectrum);

  // Transforms `spectrum` back, windows it and overlap-adds it into `hop`.
  void synthesis(std::span<const Complex> spectrum, std::span<float> hop);

  // The mean power of each ERB band in dB, minus its running mean, / 40.
  void erb_features(std::span<const Complex> spectrum, std::span<float> out, float alpha);

  // The first nb_df bins divided by the square root of their running mean
  // magnitude.
  void unit_features(std::span<const Complex> spectrum, std::span<Complex> out, float alpha);

  // Clears both memories and restarts both normalisations.
  void reset();

  std::span<const float> window() const { return window_; }
  float wnorm() const { return wnorm_; }
  const std::vector<uint32_t>& erb_widths() const { return erb_widths_; }

 private:
  uint32_t fft_size_;
  uint32_t hop_size_;
  uint32_t nb_df_;
  RealFft fft_;
  std::vector<float> window_;
  float wnorm_;
  std::vector<uint32_t> erb_widths_;
  std::vector<float> analysis_memory_;   // fft_size - hop_size samples
  std::vector<float> synthesis_memory_;  // fft_size - hop_size samples
  std::vector<float> erb_norm_;          // nb_erb running means, dB
  std::vector<float> unit_norm_;         // nb_df running mean magnitudes
  std::vector<float> frame_;             // fft_size samples of scratch
};

}  // namespace kavo::vi
