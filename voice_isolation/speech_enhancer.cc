/*
 * Runs one hop through analysis, the encoder and whichever decoders its SNR selects, then band
 * gains, deep filter, post-filter, attenuation mix and overlap-add synthesis. The ring y_ holds
 * frames that receive the gains, read conv_lookahead hops behind the newest; x_ holds untouched
 * frames, read as filter taps and as the noisy reference lookahead hops behind. mask_ and coefs_
 * are views of decoder output buffers, valid until the networks run again.
 */
#include "voice_isolation/speech_enhancer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "varn/base/src/log.h"
#include "voice_isolation/gain_filters.h"

namespace kavo::vi {
namespace {

// Encoder outputs, in order.
enum EncoderOutput : size_t { kE0, kE1, kE2, kE3, kEmb, kC0, kLsnr };

// The noisy reference is read at x_[df_order - 1 - lookahead], which would fall below index 0 when
// lookahead >= df_order.
const SpeechModel& checked_model(const std::shared_ptr<const SpeechModel>& model) {
  const ModelParams& p = model->params;
  if (p.df_order == 0 || p.lookahead >= p.df_order) {
    std::fputs("voice_isolation: no rolling-buffer entry for the deep filter's noisy reference\n",
               stderr);
    std::abort();
  }
  return *model;
}

// Copies the whole output to the front of the input, so the input must be at least as long.
void copy_output(const nnef::Network& from, size_t output, nnef::Network& to, size_t input) {
  std::ranges::copy(from.output(output), to.input(input).begin());
}

Result<void> run(nnef::Network& network) {
  if (auto ran = network.run(); !ran) return model_fail(std::move(ran.error().message));
  return {};
}

}  // namespace

// Writing over the oldest entry and then advancing makes the new spectrum index size - 1, the
// newest.
void SpeechEnhancer::SpectrumRing::push(std::span<const Complex> spectrum) {
  std::ranges::copy(spectrum, entries_[oldest_].begin());
  oldest_ = (oldest_ + 1) % entries_.size();
}

void SpeechEnhancer::SpectrumRing::clear() {
  for (auto& entry : entries_) std::ranges::fill(entry, Complex{});
  oldest_ = 0;
}

// p_ and settings_ are references into *model_; model_ is declared first, so it is set before
// checked_model reads it, and it keeps the model alive as long as the references.
SpeechEnhancer::SpeechEnhancer(std::shared_ptr<const SpeechModel> model)
    : model_(std::move(model)),
      p_(checked_model(model_).params),
      settings_(model_->settings),
      channels_(settings_.channel_count),
      encoder_(model_->encoder),
      erb_decoder_(model_->erb_decoder),
      df_decoder_(model_->df_decoder),
      spectrum_(size_t{channels_} * p_.n_freqs),
      unit_features_(size_t{channels_} * p_.nb_df),
      y_(p_.df_order + p_.conv_lookahead, spectrum_.size()),
      x_(std::max(p_.lookahead, p_.df_order), spectrum_.size()),
      taps_(p_.df_order),
      zero_mask_(size_t{channels_} * p_.nb_erb) {
  frames_.reserve(channels_);
  // The model's own networks never run, so the copied states are fresh.
  for (uint32_t c = 0; c < channels_; ++c) frames_.emplace_back(p_);
  set_attenuation_limit(settings_.attenuation_limit_db);
}

std::span<Complex> SpeechEnhancer::channel(std::span<Complex> spectrum, size_t c) const {
  return spectrum.subspan(c * p_.n_freqs, p_.n_freqs);
}

void SpeechEnhancer::set_attenuation_limit(float limit_db) {
  const float a = std::fabs(limit_db);
  if (a >= 100.0f) {
    attenuation_factor_.reset();
  } else if (a >= 0.01f) {
    // For example -6 dB gives a = 6 and a factor of 10^(-0.3), about 0.5, so half of the noisy
    // reference is mixed back in.
    attenuation_factor_ = std::pow(10.0f, -a / 20.0f);
    varn::log::debug(
        "voice_isolation.attenuation_limit",
        {{"limit_db", static_cast<double>(a)},
         {"note", [a] { return "Setting attenuation limit to " + std::to_string(a) + " dB"; }}});
  } else {  // also NaN
    attenuation_factor_ = 1.0f;
    varn::log::warn(
        "voice_isolation.attenuation_limit_too_strong",
        {{"limit_db", static_cast<double>(limit_db)},
         {"note", "Attenuation limit too strong. No noise reduction will be performed"}});
  }
}

void SpeechEnhancer::reset() {
  for (FrameState& frame : frames_) frame.reset();
  encoder_.reset();
  erb_decoder_.reset();
  df_decoder_.reset();
  silence_count_ = 0;
  y_.clear();
  x_.clear();
  std::ranges::fill(spectrum_, Complex{});
}

Result<float> SpeechEnhancer::run_networks() {
  const uint32_t nb_erb = p_.nb_erb, nb_df = p_.nb_df;
  std::span<float> erb_in = encoder_.input(0);
  std::span<float> spec_in = encoder_.input(1);  // [C, 2, 1, nb_df]: real parts, then imaginary
  for (uint32_t c = 0; c < channels_; ++c) {
    const std::span<Complex> spectrum = channel(spectrum_, c);
    frames_[c].erb_features(spectrum, erb_in.subspan(c * nb_erb, nb_erb), p_.alpha);
    std::span<Complex> unit = std::span(unit_features_).subspan(c * nb_df, nb_df);
    frames_[c].unit_features(spectrum, unit, p_.alpha);
    float* re = &spec_in[c * 2 * nb_df];
    float* im = re + nb_df;
    for (uint32_t k = 0; k < nb_df; ++k) {
      re[k] = unit[k].real();
      im[k] = unit[k].imag();
    }
  }
  if (auto ran = run(encoder_); !ran) return varn::Fail(std::move(ran.error()));
  const float snr = encoder_.output(kLsnr)[0];

  // With thresholds -10, 30 and 20 dB, an SNR of 25 gets ERB gains only, 10 gets both stages, 35
  // gets neither and -12 the zero mask; a NaN SNR fails every comparison and gets no mask.
  const bool apply_erb = settings_.min_db_threshold <= snr && snr <= settings_.max_db_erb_threshold;
  const bool apply_df = apply_erb && snr <= settings_.max_db_df_threshold;
  varn::log::trace("voice_isolation.frame",
                   {{"lsnr_db", static_cast<double>(snr)},
                    {"stage_1", apply_erb},
                    {"stage_2", apply_df},
                    {"note", [&] {
                       return "Enhancing frame with lsnr " + std::to_string(snr) +
                              " dB. Applying stage 1: " + (apply_erb ? "true" : "false") +
                              " and stage 2: " + (apply_df ? "true" : "false") + ".";
                     }}});

  erb_stage_ = apply_erb;
  mask_ = {};
  coefs_ = {};
  if (apply_erb) {
    // The ERB decoder takes the embedding first, then E3 down to E0, in that input order.
    const size_t from[] = {kEmb, kE3, kE2, kE1, kE0};
    for (size_t i = 0; i < 5; ++i) copy_output(encoder_, from[i], erb_decoder_, i);
    if (auto ran = run(erb_decoder_); !ran) return varn::Fail(std::move(ran.error()));
    mask_ = erb_decoder_.output(0);
  } else if (snr < settings_.min_db_threshold) {
    // zero_mask_ holds only zeros, so below min_db_threshold the band gains silence the frame.
    mask_ = zero_mask_;
  }
  if (apply_df) {
    copy_output(encoder_, kEmb, df_decoder_, 0);
    copy_output(encoder_, kC0, df_decoder_, 1);
    if (auto ran = run(df_decoder_); !ran) return varn::Fail(std::move(ran.error()));
    coefs_ = df_decoder_.output(0);
  }
  return snr;
}

Result<float> SpeechEnhancer::process_hop(std::span<const float> noisy, std::span<float> enhanced) {
  const size_t hop = p_.hop_size;
  const size_t samples = size_t{channels_} * hop;
  float peak = 0.0f, sum_squares = 0.0f;
  for (float s : noisy.first(samples)) {
    peak = std::max(peak, std::fabs(s));
    sum_squares += s * s;
  }
  // A near-silent hop adds one here and a maskless hop adds one below: from 0, three quiet
  // maskless hops reach 6 and the fourth is skipped, with no analysis or ring push, so every state
  // stays frozen.
  if (sum_squares / static_cast<float>(samples) < 1e-7f) {
    if (++silence_count_ > 5) {
      std::fill_n(enhanced.begin(), samples, 0.0f);
      return kSkippedHopSnrDb;
    }
  } else {
    silence_count_ = 0;
  }
  if (peak > 0.9999f) {
    // A clipping microphone clips every hop: a line a second, and a refused
    // line allocates nothing.
    static varn::log::RateLimit clipping;
    if (auto line = clipping.admit()) {
      varn::log::warn(
          "voice_isolation.possible_clipping",
          {{"peak", static_cast<double>(peak)},
           {"note",
            [peak] { return "Possible clipping detected (" + std::to_string(peak) + ")."; }}},
          *line);
    }
  }

  for (uint32_t c = 0; c < channels_; ++c) {
    frames_[c].analysis(noisy.subspan(c * hop, hop), channel(spectrum_, c));
  }
  y_.push(spectrum_);
  x_.push(spectrum_);

  // True only for an engaged factor of exactly 1; analysis and the pushes above still ran, so the
  // history stays current if a limit is set later.
  if (attenuation_factor_ == 1.0f) {
    std::copy_n(noisy.begin(), samples, enhanced.begin());
    return kPassThroughSnrDb;
  }

  auto snr = run_networks();
  if (!snr) return snr;

  const uint32_t nb_erb = p_.nb_erb;
  // Index df_order - 1 of a ring of df_order + conv_lookahead frames is conv_lookahead hops old:
  // with 5 and 2, index 4 of 7. The gains change that entry in place.
  std::span<Complex> gained = y_[p_.df_order - 1];
  if (!mask_.empty()) {
    // A mask of one row serves every channel.
    const bool per_channel = mask_.size() >= size_t{channels_} * nb_erb;
    for (uint32_t c = 0; c < channels_; ++c) {
      apply_band_gains(channel(gained, c), frames_[c].erb_widths(),
                       mask_.subspan(per_channel ? c * nb_erb : 0, nb_erb));
    }
    silence_count_ = 0;
  } else {
    ++silence_count_;
  }

  std::ranges::copy(gained, spectrum_.begin());
  const size_t coefs_per_channel = size_t{p_.nb_df} * p_.df_order * 2;
  if (!coefs_.empty()) {
    for (uint32_t c = 0; c < channels_; ++c) {
      // taps_ gathers channel c of the df_order frames in x_, oldest first, for the filter to
      // write into spectrum_.
      for (uint32_t k = 0; k < p_.df_order; ++k) taps_[k] = channel(x_[k], c);
      multi_frame_filter(taps_, coefs_.subspan(c * coefs_per_channel, coefs_per_channel), p_.nb_df,
                         channel(spectrum_, c));
    }
  }
  const std::span<Complex> reference = x_[p_.df_order - 1 - p_.lookahead];
  if (erb_stage_ && settings_.post_filter) {
    apply_post_filter(reference, spectrum_, settings_.post_filter_beta);
  }
  if (attenuation_factor_) {
    const float lim = *attenuation_factor_;
    for (size_t i = 0; i < spectrum_.size(); ++i) {
      // For example a factor of 0.1 keeps 90 percent of each enhanced bin and adds 10 percent of
      // the noisy reference bin.
      spectrum_[i] = spectrum_[i] * (1.0f - lim) + reference[i] * lim;
    }
  }
  for (uint32_t c = 0; c < channels_; ++c) {
    frames_[c].synthesis(channel(spectrum_, c), enhanced.subspan(c * hop, hop));
  }
  return snr;
}

}  // namespace kavo::vi
