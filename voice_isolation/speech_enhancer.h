// SpeechEnhancer: streaming DeepFilterNet speech enhancement, one 10 ms hop
// of noisy audio per channel in, one hop of enhanced audio out.
//
// Each hop is analysed into a spectrum; the encoder network reads its ERB
// band features and the normalised low bins and estimates the local SNR.
// By SNR the frame is then silenced (below min_db_threshold), given ERB band
// gains and deep-filtered over the last df_order frames (up to
// max_db_df_threshold), given the band gains only (up to
// max_db_erb_threshold), or left as it is (above). An attenuation limit
// mixes part of the noisy spectrum back in, and overlap-add synthesis makes
// the output hop. The output is the frame conv_lookahead hops old plus one
// hop of overlap-add delay: 1440 samples for the built-in model.
//
// A run of near-silent hops (mean square below 1e-7) that get no gain mask
// is skipped after a few hops: zero output, SNR -15, every streaming state
// frozen until sound returns.
//
// One thread at a time; a hop allocates nothing.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "voice_isolation/frame_state.h"
#include "voice_isolation/model_error.h"
#include "voice_isolation/nnef/network.h"
#include "voice_isolation/speech_model.h"

namespace kavo::vi {

namespace testing {
struct EnhancerFaults;
}

// The SNR reported for a skipped silent hop, and for a hop passed through
// because the attenuation limit allows no reduction.
inline constexpr float kSkippedHopSnrDb = -15.0f;
inline constexpr float kPassThroughSnrDb = 35.0f;

class SpeechEnhancer {
 public:
  // An enhancer on `model`'s networks (the plans are shared, the run states
  // are this enhancer's own) with cleared history, its thresholds and
  // attenuation limit from model->settings. Sizes that leave no room for
  // the overlap-add or the deep filter's noisy reference (hop_size * 2 >
  // fft_size, lookahead >= df_order) stop the process; the loader's checks
  // and the built-in model never give them.
  explicit SpeechEnhancer(std::shared_ptr<const SpeechModel> model);

  SpeechEnhancer(const SpeechEnhancer&) = delete;
  SpeechEnhancer& operator=(const SpeechEnhancer&) = delete;

  // Enhances one hop: `noisy` and `enhanced` hold channel_count * hop_size
  // samples, channel after channel. Returns the local SNR in dB. Errors: a
  // network that fails to run (the output is then incomplete).
  Result<float> process_hop(std::span<const float> noisy, std::span<float> enhanced);

  // Clears the whole streaming history: the next hop is processed like the
  // first of a new enhancer. The attenuation limit stays.
  void reset();

  // With a = |limit_db|: 100 dB or more sets no limit; 0.01 dB or more a
  // factor of 10^(-a/20); less (and NaN) a factor of 1, which passes the
  // input through undelayed.
  void set_attenuation_limit(float limit_db);
  std::optional<float> attenuation_factor() const { return attenuation_factor_; }

  const ModelParams& params() const { return model_->params; }

 private:
  friend struct testing::EnhancerFaults;

  // A queue of spectra (channel_count * n_freqs bins each), index 0 the
  // oldest; push overwrites the oldest with the newest.
  class SpectrumRing {
   public:
    SpectrumRing(size_t length, size_t bins) : entries_(length, std::vector<Complex>(bins)) {}
    std::span<Complex> operator[](size_t i) { return entries_[(oldest_ + i) % entries_.size()]; }
    void push(std::span<const Complex> spectrum);
    void clear();

   private:
    std::vector<std::vector<Complex>> entries_;
    size_t oldest_ = 0;
  };

  // Features, the encoder and the decoders the SNR asks for; sets
  // erb_stage_, mask_ and coefs_ and returns the SNR.
  Result<float> run_networks();
  std::span<Complex> channel(std::span<Complex> spectrum, size_t c) const;

  std::shared_ptr<const SpeechModel> model_;
  const ModelParams& p_;
  const EnhancementParams& settings_;
  uint32_t channels_;
  nnef::Network encoder_;
  nnef::Network erb_decoder_;
  nnef::Network df_decoder_;
  std::vector<FrameState> frames_;  // one per channel
  std::vector<Complex> spectrum_;   // channel_count * n_freqs
  std::vector<Complex> unit_features_;
  SpectrumRing y_;  // noisy spectra that receive the band gains
  SpectrumRing x_;  // untouched noisy spectra, the deep filter's taps
  std::vector<std::span<const Complex>> taps_;
  std::vector<float> zero_mask_;
  bool erb_stage_ = false;        // this hop's gains come from the ERB decoder
  std::span<const float> mask_;   // this hop's gains, empty for none
  std::span<const float> coefs_;  // this hop's deep-filter coefficients, or empty
  std::optional<float> attenuation_factor_;
  uint32_t silence_count_ = 0;
};

}  // namespace kavo::vi
