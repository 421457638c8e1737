/*
 * Turns an unpacked model archive into a runnable SpeechModel. load_speech_model checks the config
 * sections and the [opl] conversion keys against the caller's settings, then loads the three
 * pre-compiled networks through load_compiled_model and reads the signal parameters with
 * read_params. It then cross-checks the networks' input and output sizes against those parameters
 * with check_interfaces. Each step returns its first failure as a Result, so a model is built only
 * when every check passes; the helpers keep no state, and their only side effects are log events.
 */
#include "voice_isolation/speech_model.h"

#include <algorithm>
#include <optional>

#include "varn/base/src/log.h"
#include "voice_isolation/config_values.h"
#include "voice_isolation/nnef/typed_model.h"

namespace kavo::vi {

// Gives the config spelling of a reduction mode for the mismatch message; a value outside the
// three enumerators falls out of the switch and also reads "NONE".
std::string_view to_string(ReduceMask mask) {
  switch (mask) {
    case ReduceMask::kNone:
      return "NONE";
    case ReduceMask::kMax:
      return "MAX";
    case ReduceMask::kMean:
      return "MEAN";
  }
  return "NONE";
}

namespace {

// Returns null for a missing section; required_section turns that into an error naming the
// section.
const archive::IniSection* section(const ModelArchive& archive, std::string_view name) {
  return archive.config.section(name);
}

Result<const archive::IniSection*> required_section(const ModelArchive& archive,
                                                    std::string_view name) {
  const archive::IniSection* s = section(archive, name);
  if (s == nullptr) return model_fail("config.ini has no [" + std::string(name) + "] section");
  return s;
}

// A required unsigned key of [df], or of [deepfilternet] when `fallback`
// is given and [df] lacks it.
Result<uint32_t> unsigned_key(const archive::IniSection& primary, std::string_view key,
                              const archive::IniSection* fallback = nullptr) {
  const std::string* text = primary.find(key);
  const archive::IniSection* where = &primary;
  // The fallback is read only when the primary section lacks the key. `where` follows the section
  // that supplied the text, so a parse error names that section, while a key missing from both is
  // reported under the primary section.
  if (text == nullptr && fallback != nullptr) {
    text = fallback->find(key);
    where = fallback;
  }
  if (text == nullptr) {
    return model_fail("config.ini: [" + primary.name + "] has no key " + std::string(key));
  }
  // The parser rejects values outside 0..UINT32_MAX, so the cast below cannot truncate.
  auto value = parse_config_integer(*text, false, 0, UINT32_MAX);
  if (!value) {
    return model_fail("config.ini: [" + where->name + "] " + std::string(key) + ": " +
                      value.error());
  }
  return static_cast<uint32_t>(*value);
}

// Each table row pairs a key with its member and section. df_order and df_lookahead come from
// [deepfilternet] when [df] lacks them, and conv_lookahead is read only from [deepfilternet]. The
// first missing or unparsable key ends the read.
Result<ModelParams> read_params(const archive::IniSection& df,
                                const archive::IniSection& deepfilternet) {
  ModelParams p;
  struct Field {
    std::string_view key;
    uint32_t ModelParams::*member;
    const archive::IniSection* section;
    const archive::IniSection* fallback;
  };
  const Field fields[] = {
      {"sr", &ModelParams::sr, &df, nullptr},
      {"hop_size", &ModelParams::hop_size, &df, nullptr},
      {"fft_size", &ModelParams::fft_size, &df, nullptr},
      {"min_nb_erb_freqs", &ModelParams::min_nb_erb_freqs, &df, nullptr},
      {"nb_erb", &ModelParams::nb_erb, &df, nullptr},
      {"nb_df", &ModelParams::nb_df, &df, nullptr},
      {"df_order", &ModelParams::df_order, &df, &deepfilternet},
      {"conv_lookahead", &ModelParams::conv_lookahead, &deepfilternet, nullptr},
      {"df_lookahead", &ModelParams::df_lookahead, &df, &deepfilternet},
  };
  for (const Field& f : fields) {
    auto value = unsigned_key(*f.section, f.key, f.fallback);
    if (!value) return varn::Fail(std::move(value.error()));
    p.*f.member = *value;
  }
  // When norm_alpha is present it is used as is and norm_tau is not looked up at all. Otherwise
  // alpha is derived from norm_tau, which needs sr and hop_size, so the integer keys must be read
  // first.
  if (const std::string* alpha = df.find("norm_alpha")) {
    auto value = parse_config_decimal(*alpha);
    if (!value) return model_fail("config.ini: [df] norm_alpha: " + value.error());
    p.alpha = static_cast<float>(*value);
  } else {
    const std::string* tau = df.find("norm_tau");
    if (tau == nullptr) return model_fail("config.ini: [df] has no key norm_tau");
    auto value = parse_config_decimal(*tau);
    if (!value) return model_fail("config.ini: [df] norm_tau: " + value.error());
    auto derived = norm_alpha_from_tau(p.sr, p.hop_size, static_cast<float>(*value));
    if (!derived) return varn::Fail(std::move(derived.error()));
    p.alpha = *derived;
  }
  // With the built-in config, fft_size 960 gives 481 frequency bins, and conv_lookahead 2 with
  // df_lookahead 2 gives a lookahead of 2 frames.
  p.n_freqs = p.fft_size / 2 + 1;
  p.lookahead = std::max(p.conv_lookahead, p.df_lookahead);
  // The band widths depend on sr, fft_size, nb_erb and min_nb_erb_freqs; a zero sr, fft_size or
  // nb_erb is reported by erb_band_widths.
  auto widths = erb_band_widths(p.sr, p.fft_size, p.nb_erb, p.min_nb_erb_freqs);
  if (!widths) return varn::Fail(std::move(widths.error()));
  p.erb_widths = std::move(*widths);
  return p;
}

// The networks' inputs and outputs must have the sizes the frame
// processing reads and writes for this configuration, so that a mismatched
// archive fails here instead of at every hop.
Result<void> check_interfaces(const nnef::Plan& enc, const nnef::Plan& erb, const nnef::Plan& df,
                              const ModelParams& p, int64_t channels) {
  // Shapes are compared only by element count, so a different dimension layout with the same total
  // passes.
  auto size = [](const nnef::Shape& s) { return nnef::element_count(s); };
  auto mismatch = [](const nnef::Plan& plan, const std::string& what) {
    return model_fail("network '" + plan.name() + "' does not fit config.ini: " + what);
  };
  if (enc.input_count() != 2 || enc.output_count() != 7) {
    return mismatch(enc, "2 inputs and 7 outputs expected");
  }
  // For one channel with nb_erb 32 and nb_df 96, the encoder inputs must hold 32 and 192 values.
  if (size(enc.input_shape(0)) != channels * p.nb_erb ||
      size(enc.input_shape(1)) != channels * 2 * p.nb_df) {
    return mismatch(enc, "inputs of nb_erb and 2 * nb_df values per channel expected");
  }
  if (size(enc.output_shape(6)) != channels) return mismatch(enc, "one lsnr per channel expected");
  // ERB decoder inputs emb, e3, e2, e1, e0 and deep-filter decoder inputs
  // emb, c0 take the encoder outputs 4, 3, 2, 1, 0 and 4, 5.
  const size_t erb_from[] = {4, 3, 2, 1, 0};
  const size_t df_from[] = {4, 5};
  if (erb.input_count() != 5 || erb.output_count() != 1 || df.input_count() != 2 ||
      df.output_count() != 1) {
    return mismatch(erb, "decoders of 5 and 2 inputs with one output each expected");
  }
  // Each decoder input must have as many elements as the encoder output it is fed from, so the
  // sizes agree across the network chain.
  for (size_t i = 0; i < 5; ++i) {
    if (size(erb.input_shape(i)) != size(enc.output_shape(erb_from[i]))) {
      return mismatch(erb, "input " + erb.input_name(i) + " differs from the encoder's output");
    }
  }
  for (size_t i = 0; i < 2; ++i) {
    if (size(df.input_shape(i)) != size(enc.output_shape(df_from[i]))) {
      return mismatch(df, "input " + df.input_name(i) + " differs from the encoder's output");
    }
  }
  // The ERB mask may be shared across channels (nb_erb values) or given per channel (channels *
  // nb_erb values).
  const int64_t mask = size(erb.output_shape(0));
  if (mask != p.nb_erb && mask != channels * p.nb_erb) {
    return mismatch(erb, "a mask of nb_erb values (per channel) expected");
  }
  // Each complex coefficient takes two floats: with nb_df 96 and df_order 5, one channel needs 96
  // * 5 * 2 = 960 values.
  if (size(df.output_shape(0)) != channels * p.nb_df * p.df_order * 2) {
    return mismatch(df, "nb_df * df_order complex coefficients per channel expected");
  }
  return {};
}

}  // namespace

// A parse failure is also logged as a warning with the member name. A failure in Plan::prepare is
// returned with only the runtime's message and no cause.
Result<std::shared_ptr<const nnef::Plan>> load_compiled_model(std::span<const uint8_t> member,
                                                              std::string_view runtime_tag,
                                                              std::string_view member_name) {
  auto typed = nnef::read_graph_archive(member);
  if (!typed) {
    std::string name(nnef::kRuntimeName);
    varn::log::warn("voice_isolation.network_load_failed",
                    {{"network", member_name}, {"error", typed.error().message}});
    return model_fail("Could not load pre-compiled model '" + std::string(member_name) +
                          "' (built for " + name + " " + std::string(runtime_tag) + "). If the " +
                          name +
                          " dependency changed, the OPL archives must be re-converted with "
                          "df-convert.",
                      typed.error().message);
  }
  auto plan = nnef::Plan::prepare(std::move(*typed));
  if (!plan) return model_fail(plan.error().message);
  return std::move(*plan);
}

Result<SpeechModel> load_speech_model(const ModelArchive& archive,
                                      const EnhancementParams& settings) {
  auto deepfilternet = required_section(archive, "deepfilternet");
  if (!deepfilternet) return varn::Fail(std::move(deepfilternet.error()));
  auto df = required_section(archive, "df");
  if (!df) return varn::Fail(std::move(df.error()));

  // The section checks come before the pre-compiled flag, so an archive without [df] reports the
  // missing section even when it is not pre-compiled.
  if (!archive.precompiled) {
    return model_fail(
        "This build only loads pre-compiled OPL model archives; loading ONNX archives needs the "
        "`onnx` feature.");
  }
  const archive::IniSection* opl = section(archive, "opl");
  if (opl == nullptr) {
    return model_fail(
        "OPL model archive has no [opl] section in config.ini; re-convert it with df-convert");
  }
  const std::string* n_ch_text = opl->find("n_ch");
  // A missing n_ch counts as one channel and a missing reduce_mask as 0. reduce_mask is parsed
  // over the signed 32-bit range, so a negative value reaches the 0..2 check and gets its specific
  // message instead of a parse error.
  auto n_ch = parse_config_integer(n_ch_text ? *n_ch_text : "1", false, 0, UINT32_MAX);
  if (!n_ch) return model_fail(n_ch.error());
  const std::string* mask_text = opl->find("reduce_mask");
  auto mask = parse_config_integer(mask_text ? *mask_text : "0", true, INT32_MIN, INT32_MAX);
  if (!mask) return model_fail(mask.error());
  if (*mask < 0 || *mask > 2) return model_fail("Invalid reduce_mask in [opl] section");
  const ReduceMask archive_mask = static_cast<ReduceMask>(*mask);
  const std::string* tag_text = opl->find(nnef::kRuntimeVersionKey);
  // The runtime tag only labels log events and load errors; when the key is missing it reads
  // "unknown".
  const std::string tag = tag_text ? *tag_text : "unknown";
  varn::log::info("voice_isolation.precompiled_model",
                  {{"runtime", nnef::kRuntimeName},
                   {"version", tag},
                   {"note", [&tag] {
                      return "Loading pre-compiled OPL model (" + std::string(nnef::kRuntimeName) +
                             " " + tag + ")";
                    }}});

  if (settings.channel_count != *n_ch) {
    const std::string requested = std::to_string(settings.channel_count);
    return model_fail("This OPL archive was pre-compiled for " + std::to_string(*n_ch) +
                      " channel(s), but " + requested +
                      " were requested. Re-convert the ONNX archive with `df-convert --n-ch " +
                      requested + "` or load an ONNX archive with the `onnx` feature enabled.");
  }
  // With a single channel the archive's reduction mode is not compared, so any requested mode
  // loads.
  if (settings.channel_count > 1 && settings.reduce_mask != archive_mask) {
    return model_fail("This OPL archive was pre-compiled with reduce_mask " +
                      std::string(to_string(archive_mask)) + ", but " +
                      std::string(to_string(settings.reduce_mask)) +
                      " was requested. Re-convert the ONNX archive with df-convert.");
  }

  // The networks load before the [df] keys are parsed, so a broken network member is reported
  // ahead of a bad config value.
  auto encoder = load_compiled_model(archive.encoder, tag, "enc");
  if (!encoder) return varn::Fail(std::move(encoder.error()));
  auto erb_decoder = load_compiled_model(archive.erb_decoder, tag, "erb_dec");
  if (!erb_decoder) return varn::Fail(std::move(erb_decoder.error()));
  auto df_decoder = load_compiled_model(archive.df_decoder, tag, "df_dec");
  if (!df_decoder) return varn::Fail(std::move(df_decoder.error()));

  auto params = read_params(**df, **deepfilternet);
  if (!params) return varn::Fail(std::move(params.error()));
  // Runs only once the networks and the parameters are both known, because it compares the two.
  if (auto fits = check_interfaces(**encoder, **erb_decoder, **df_decoder, *params, *n_ch); !fits) {
    return varn::Fail(std::move(fits.error()));
  }

  // [train] is required only at this point, after the networks have loaded and fit.
  auto train = required_section(archive, "train");
  if (!train) return varn::Fail(std::move(train.error()));
  const std::string* model = (*train)->find("model");
  if (model == nullptr) return model_fail("config.ini: [train] has no key model");
  // Only deepfilternet3 is accepted; the older model name gets its own message, and any other
  // value gets a generic one.
  if (*model == "deepfilternet2") {
    return model_fail(
        "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
  }
  if (*model != "deepfilternet3") return model_fail("Unsupported model type " + *model);
  varn::log::info("voice_isolation.model_type", {{"model", *model},
                                                 {"lookahead", params->lookahead},
                                                 {"note", [&] {
                                                    return "Running with model type " + *model +
                                                           " lookahead " +
                                                           std::to_string(params->lookahead);
                                                  }}});

  // The settings are stored as given; the checks above have already made channel_count match the
  // archive.
  return SpeechModel{nnef::Network(std::move(*encoder)), nnef::Network(std::move(*erb_decoder)),
                     nnef::Network(std::move(*df_decoder)), std::move(*params), settings};
}

}  // namespace kavo::vi
