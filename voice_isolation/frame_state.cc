/*
 * Implements the per-channel short-time Fourier framing and the two normalised encoder features. A
 * FrameState is built once from the model sizes. Each hop then goes through analysis to give a
 * spectrum, the feature methods read that spectrum, and synthesis turns a spectrum back into one
 * hop of output. Both memories and both running means carry over between calls, so one channel's
 * hops must pass through the same object in order. reset puts the object back into the state of a
 * new one.
 */
#include "voice_isolation/frame_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace kavo::vi {
namespace {

// The overlap-add below assumes at least two hops per transform; the sizes
// come from the model archive, which is built into the module.
uint32_t checked_fft_size(const ModelParams& p) {
  // The multiplication is widened to 64 bits so that hop_size * 2 cannot wrap, and a zero hop is
  // refused too.
  if (uint64_t{p.hop_size} * 2 > p.fft_size || p.hop_size == 0) {
    std::fputs("assertion failed: hop_size * 2 <= fft_size\n", stderr);
    std::abort();
  }
  return p.fft_size;
}

}  // namespace

std::vector<float> vorbis_window(uint32_t size) {
  std::vector<float> window(size);
  for (uint32_t n = 0; n < size; ++n) {
    // For size 960, n = 0 gives s = sin(pi / 1920). The window value is then about 4e-6: small,
    // but above zero.
    const double s = std::sin(std::numbers::pi * (n + 0.5) / size);
    window[n] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
  }
  return window;
}

std::vector<float> initial_erb_norm_state(uint32_t nb_erb) {
  std::vector<float> state(nb_erb);
  // The values fall linearly from -60 dB at band 0 to -90 dB at the last band. With one band the
  // step is 0, so it stays at -60; with no bands the vector is empty.
  const float step = nb_erb > 1 ? 30.0f / static_cast<float>(nb_erb - 1) : 0.0f;
  for (uint32_t i = 0; i < nb_erb; ++i) state[i] = -60.0f - step * static_cast<float>(i);
  return state;
}

std::vector<float> initial_unit_norm_state(uint32_t nb_df) {
  std::vector<float> state(nb_df);
  // For 96 bins the step is 0.0009 / 95, so the values fall from 0.001 at bin 0 to 0.0001 at bin
  // 95.
  const float step = nb_df > 1 ? 0.0009f / static_cast<float>(nb_df - 1) : 0.0f;
  for (uint32_t i = 0; i < nb_df; ++i) state[i] = 0.001f - step * static_cast<float>(i);
  return state;
}

// Members are initialised in declaration order, so fft_size_ is checked before fft_, the window
// and the memories are sized from it. wnorm is 2 hop / fft_size^2: for 960 and 480 that is 1/960.
FrameState::FrameState(const ModelParams& params)
    : fft_size_(checked_fft_size(params)),
      hop_size_(params.hop_size),
      nb_df_(params.nb_df),
      fft_(fft_size_),
      window_(vorbis_window(fft_size_)),
      wnorm_(1.0f / (static_cast<float>(fft_size_) * static_cast<float>(fft_size_) /
                     (2.0f * static_cast<float>(hop_size_)))),
      erb_widths_(params.erb_widths),
      analysis_memory_(fft_size_ - hop_size_),
      synthesis_memory_(fft_size_ - hop_size_),
      erb_norm_(initial_erb_norm_state(static_cast<uint32_t>(erb_widths_.size()))),
      unit_norm_(initial_unit_norm_state(nb_df_)),
      frame_(fft_size_) {}

void FrameState::analysis(std::span<const float> hop, std::span<Complex> spectrum) {
  const size_t overlap = analysis_memory_.size();
  // The frame is the kept overlap samples followed by the new hop, each multiplied by its own
  // window value.
  for (size_t i = 0; i < overlap; ++i) frame_[i] = analysis_memory_[i] * window_[i];
  for (size_t j = 0; j < hop_size_; ++j) frame_[overlap + j] = hop[j] * window_[overlap + j];
  // The memory keeps the last `overlap` input samples.
  std::shift_left(analysis_memory_.begin(), analysis_memory_.end(), hop_size_);
  // The constructor's check makes overlap at least hop_size, so the hop fits into the slots that
  // the shift frees at the end.
  std::copy_n(hop.begin(), hop_size_, analysis_memory_.end() - hop_size_);
  fft_.forward(frame_, spectrum);
  for (Complex& bin : spectrum.first(fft_size_ / 2 + 1)) bin *= wnorm_;
}

void FrameState::synthesis(std::span<const Complex> spectrum, std::span<float> hop) {
  fft_.inverse(spectrum, frame_);
  for (size_t i = 0; i < fft_size_; ++i) frame_[i] *= window_[i];
  // This frame's first hop_size samples, plus what earlier frames left in the memory, are complete
  // and go out.
  for (size_t i = 0; i < hop_size_; ++i) hop[i] = frame_[i] + synthesis_memory_[i];
  // The memory keeps the tail of every frame still to be added: what is
  // left of earlier frames plus this frame from hop_size on.
  const size_t overlap = synthesis_memory_.size();
  // For 960 and 240, carried is 480: memory slots 0..479 get frame samples 240..719 added, and
  // slots 480..719 take samples 720..959. At half overlap carried is 0, and the copy overwrites
  // the whole memory.
  const size_t carried = overlap - hop_size_;
  std::shift_left(synthesis_memory_.begin(), synthesis_memory_.end(), hop_size_);
  for (size_t i = 0; i < carried; ++i) synthesis_memory_[i] += frame_[hop_size_ + i];
  std::copy_n(frame_.begin() + overlap, hop_size_, synthesis_memory_.begin() + carried);
}

void FrameState::erb_features(std::span<const Complex> spectrum, std::span<float> out,
                              float alpha) {
  size_t bin = 0;
  for (size_t b = 0; b < erb_widths_.size(); ++b) {
    const uint32_t width = erb_widths_[b];
    const float scale = 1.0f / static_cast<float>(width);
    float power = 0.0f;
    // Bands run consecutively from bin 0, so the widths must not sum to more than the spectrum's
    // bins. power is the mean of |X|^2 over the band.
    for (uint32_t k = 0; k < width; ++k, ++bin) power += std::norm(spectrum[bin]) * scale;
    // The 1e-10 keeps log10 finite for a silent band, flooring it at -100 dB.
    const float db = 10.0f * std::log10(power + 1e-10f);
    // This is an exponential running mean. With alpha 0.99 and db 6.02, a band starting at -60
    // moves to -59.34.
    erb_norm_[b] = db * (1.0f - alpha) + erb_norm_[b] * alpha;
    out[b] = (db - erb_norm_[b]) / 40.0f;
  }
}

void FrameState::unit_features(std::span<const Complex> spectrum, std::span<Complex> out,
                               float alpha) {
  for (size_t k = 0; k < nb_df_; ++k) {
    // The running mean is of the magnitude, not the power. Dividing by its real square root leaves
    // each bin's phase unchanged.
    unit_norm_[k] = std::abs(spectrum[k]) * (1.0f - alpha) + unit_norm_[k] * alpha;
    out[k] = spectrum[k] / std::sqrt(unit_norm_[k]);
  }
}

void FrameState::reset() {
  // These are the same values a new object gets, so a reset channel's features match a fresh
  // one's.
  std::ranges::fill(analysis_memory_, 0.0f);
  std::ranges::fill(synthesis_memory_, 0.0f);
  erb_norm_ = initial_erb_norm_state(static_cast<uint32_t>(erb_widths_.size()));
  unit_norm_ = initial_unit_norm_state(nb_df_);
}

}  // namespace kavo::vi
