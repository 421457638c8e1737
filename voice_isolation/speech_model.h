// The loaded DeepFilterNet model: the three networks ready to run and the
// signal-processing parameters of its config.ini, checked against the
// caller's settings.
//
// Networks (inputs and outputs in this order, one 10 ms frame per run):
//   encoder      feat_erb [C, 1, 1, nb_erb], feat_spec [C, 2, 1, nb_df]
//                -> e0, e1, e2, e3, emb, c0, lsnr ([C, 1, 1]: local SNR in dB)
//   ERB decoder  emb, e3, e2, e1, e0 -> reduce_mask_div_ch (gains 0..1 per band)
//   DF decoder   emb, c0 -> coefs [C, 1, nb_df, 2 * df_order]
// where C is the channel count the archive was converted for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "voice_isolation/enhancement_params.h"
#include "voice_isolation/model_archive.h"
#include "voice_isolation/model_error.h"
#include "voice_isolation/nnef/network.h"

namespace kavo::vi {

// Parameters read from config.ini and derived from it.
struct ModelParams {
  uint32_t sr = 0;
  uint32_t hop_size = 0;
  uint32_t fft_size = 0;
  uint32_t min_nb_erb_freqs = 0;
  uint32_t nb_erb = 0;
  uint32_t nb_df = 0;
  uint32_t df_order = 0;
  uint32_t conv_lookahead = 0;
  uint32_t df_lookahead = 0;
  uint32_t n_freqs = 0;    // fft_size / 2 + 1
  uint32_t lookahead = 0;  // max(conv_lookahead, df_lookahead)
  float alpha = 0;         // norm_alpha, or derived from norm_tau
  std::vector<uint32_t> erb_widths;
};

struct SpeechModel {
  nnef::Network encoder;
  nnef::Network erb_decoder;
  nnef::Network df_decoder;
  ModelParams params;
  EnhancementParams settings;
};

// Reads one pre-compiled network member into a typed model and prepares
// its plan. Errors: "Could not load pre-compiled model '<member>' (built for
// nnrt <tag>). If the nnrt dependency changed, the OPL archives must be
// re-converted with df-convert." with the runtime's text as cause.
Result<std::shared_ptr<const nnef::Plan>> load_compiled_model(std::span<const uint8_t> member,
                                                              std::string_view runtime_tag,
                                                              std::string_view member_name);

// Checks the archive against `settings` and loads its networks, in this
// order (the first failure is returned):
//  - sections [deepfilternet] and [df] must exist;
//  - the archive must be pre-compiled ("This build only loads pre-compiled
//    OPL model archives; ...");
//  - [opl] must exist ("OPL model archive has no [opl] section in
//    config.ini; re-convert it with df-convert");
//  - n_ch (default 1) and reduce_mask (default 0, "Invalid reduce_mask in
//    [opl] section" outside 0..2) must parse;
//  - n_ch must equal settings.channel_count, and with more than one channel
//    reduce_mask must equal settings.reduce_mask;
//  - the encoder, ERB decoder and deep-filter decoder load;
//  - the [df]/[deepfilternet] keys parse (norm_alpha, else norm_tau), and
//    give a usable smoothing factor and ERB bands;
//  - the networks' input and output sizes fit those keys and each other
//    ("network '<name>' does not fit config.ini: ...");
//  - [train] model is "deepfilternet3".
// A missing section or key is an error naming it.
Result<SpeechModel> load_speech_model(const ModelArchive& archive,
                                      const EnhancementParams& settings);

}  // namespace kavo::vi
