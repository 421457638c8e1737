/*
 * Exposes a native audio effect pipeline to Python as KavoPipeline. Each free function takes the
 * Pipeline handle, forwards to handle.pipeline, and turns the native result into a PyResult, whose
 * failure becomes a Python exception through pipeline_error_to_py or kavo_error. Effects are
 * addressed in two ways: by the uint32 effect id that an insert_* call returns, and by a uint64
 * position in the chain. VadConfig, ApmConfig and ViConfig are translated into native
 * configuration before an insert or a replacement. kPipelineMembers ties each function to its
 * Python name, argument names and docstring, and PyClass<Pipeline>::def builds the class from them
 * once.
 */
#include "python/pipeline.h"

#include <cstdint>
#include <string>

#include "apm_binding/apm_config.h"
#include "oru/src/audio/apm.h"
#include "oru/src/audio/resampler.h"
#include "oru/src/audio/vad.h"
#include "oru/src/audio/voice_isolation.h"
#include "python/bind.h"
#include "python/effect_config.h"
#include "python/fatal.h"
#include "varn/base/src/json/writer.h"

namespace kavo::py {
namespace {

using oru::audio::EffectKind;
using oru::audio::PipelineError;
using oru::audio::VoiceIsolationEffect;

// Read-only property, so the count is read from the pipeline on every access and never cached.
uint64_t effect_count(const Pipeline& handle) {
  return handle.pipeline->effect_count();
}

// Each sensitivity is optional, and a missing one becomes a missing range. A present one passes
// attack_threshold and then release_threshold into the native range.
oru::audio::VadProcessorConfig vad_processor_config(const VadConfig& config) {
  auto range = [](const std::optional<VadSensitivity>& sensitivity)
      -> std::optional<oru::audio::SensitivityRange> {
    if (!sensitivity) return std::nullopt;
    return oru::audio::SensitivityRange{sensitivity->attack_threshold,
                                        sensitivity->release_threshold};
  };
  // The voice activity range comes first and the volume gate second, in the order of the native
  // config's fields.
  return {range(config.voice_activity), range(config.volume_gate)};
}

// The pipeline takes ownership of the new processor. The returned id, not the index, is what the
// set_*, remove, move and type calls take.
PyResult<uint32_t> insert_vad(const Pipeline& handle, uint64_t index, const VadConfig& config) {
  auto effect_id = handle.pipeline->insert(
      index, std::make_unique<oru::audio::VadProcessor>(vad_processor_config(config)));
  if (!effect_id) return varn::Fail(pipeline_error_to_py(effect_id.error()));
  return *effect_id;
}

PyResult<void> set_vad_config(const Pipeline& handle, uint32_t effect_id, const VadConfig& config) {
  // The config is converted before the lookup, so the callback only applies it. with_effect finds
  // the effect by id as a VadProcessor, and its failure is converted with kavo_error rather than
  // pipeline_error_to_py.
  const auto processor_config = vad_processor_config(config);
  auto configured = handle.pipeline->with_effect<oru::audio::VadProcessor>(
      effect_id, [&](oru::audio::VadProcessor& vad) { vad.set_config(processor_config); });
  if (!configured) return varn::Fail(kavo_error(configured.error()));
  return {};
}

// Loads the shared model (holding the interpreter lock) when no voice
// isolation effect holds it.
PyResult<uint32_t> insert_vi(const Pipeline& handle, uint64_t index, ViConfig config) {
  // A creation failure is wrapped as a voice_isolation_failed pipeline error that carries the
  // creation error's text. It then surfaces through the same mapping as an insertion failure.
  auto effect = VoiceIsolationEffect::create(config.enabled, config.attenuation_limit_db);
  if (!effect) {
    return varn::Fail(
        pipeline_error_to_py(PipelineError::voice_isolation_failed(effect.error().text())));
  }
  auto effect_id = handle.pipeline->insert(index, std::move(*effect));
  if (!effect_id) return varn::Fail(pipeline_error_to_py(effect_id.error()));
  return *effect_id;
}

PyResult<void> set_vi_config(const Pipeline& handle, uint32_t effect_id, ViConfig config) {
  auto changed = handle.pipeline->with_effect<VoiceIsolationEffect>(
      effect_id, [&](VoiceIsolationEffect& effect) {
        // The existing effect is reconfigured in place, so its id and position stay the same.
        effect.reconfigure(config.enabled, config.attenuation_limit_db);
      });
  if (!changed) return varn::Fail(kavo_error(changed.error()));
  return {};
}

PyResult<EffectType> get_effect_type(const Pipeline& handle, uint32_t effect_id) {
  auto kind = handle.pipeline->effect_kind_of(effect_id);
  if (!kind) return varn::Fail(pipeline_error_to_py(kind.error()));
  // The static_assert below keeps EffectKind and EffectType numerically equal for all four kinds,
  // which is what makes this cast valid.
  return static_cast<EffectType>(*kind);
}

PyResult<void> remove_effect(const Pipeline& handle, uint32_t effect_id) {
  if (auto removed = handle.pipeline->remove(effect_id); !removed) {
    return varn::Fail(pipeline_error_to_py(removed.error()));
  }
  return {};
}

PyResult<void> move_effect(const Pipeline& handle, uint32_t effect_id, uint64_t new_index) {
  if (auto moved = handle.pipeline->move(effect_id, new_index); !moved) {
    return varn::Fail(pipeline_error_to_py(moved.error()));
  }
  return {};
}

// The reverse of get_effect_index: it maps a position to the id of the effect there. An
// out-of-range index comes back as a pipeline error.
PyResult<uint32_t> get_effect_id(const Pipeline& handle, uint64_t index) {
  auto effect_id = handle.pipeline->effect_id_at(index);
  if (!effect_id) return varn::Fail(pipeline_error_to_py(effect_id.error()));
  return *effect_id;
}

PyResult<uint64_t> get_effect_index(const Pipeline& handle, uint32_t effect_id) {
  auto index = handle.pipeline->effect_index_of(effect_id);
  if (!index) return varn::Fail(pipeline_error_to_py(index.error()));
  return *index;
}

// The option word of a KavoApmConfig: capture level adjustment and the
// pre-amplifier stay off and the voice detector unused.
apm_binding::ApmOptionWord apm_option_word(const ApmConfig& config) {
  using Level = apm_binding::NoiseSuppressionLevel;
  using Version = apm_binding::GainControllerVersion;
  // Both tables are indexed by the Python enum's numeric value, so their order has to match
  // NoiseSuppressionLevel and GainControllerVersion. For example, a noise_suppression_level with
  // value 2 selects Level::kModerate.
  static constexpr Level kLevels[] = {Level::kNone, Level::kLow, Level::kModerate, Level::kHigh,
                                      Level::kVeryHigh};
  static constexpr Version kVersions[] = {Version::kNone, Version::kV1, Version::kV2};
  return apm_binding::to_option_word({
      .high_pass_filter_enabled = config.high_pass_filter,
      .transient_suppression_enabled = config.transient_suppressor,
      .echo_canceller_enabled = config.echo_canceller,
      .gain_controller_version = kVersions[static_cast<size_t>(config.gain_controller_version)],
      .noise_suppression_level = kLevels[static_cast<size_t>(config.noise_suppression_level)],
  });
}

PyResult<uint32_t> insert_apm(const Pipeline& handle, uint64_t index, uint32_t playback_sample_rate,
                              bool playback_stereo, ApmConfig config) {
  // The playback format is fixed when the effect is created. Later playback feeds pass only the
  // samples and the delay, never a rate.
  auto effect =
      oru::audio::ApmEffect::create(playback_sample_rate, playback_stereo, apm_option_word(config));
  // An APM creation failure goes through kavo_error, unlike insertion failures, which go through
  // pipeline_error_to_py.
  if (!effect) return varn::Fail(kavo_error(effect.error()));
  auto effect_id = handle.pipeline->insert(index, std::move(*effect));
  if (!effect_id) return varn::Fail(pipeline_error_to_py(effect_id.error()));
  return *effect_id;
}

PyResult<void> update_apm_playback(const Pipeline& handle, uint32_t effect_id, Samples samples,
                                   uint64_t delay_ms) {
  auto fed = handle.pipeline->with_effect<oru::audio::ApmEffect>(
      effect_id, [&](oru::audio::ApmEffect& effect) {
        // Besides the delay and the interleaved values, the effect receives the beyond_float_peak
        // flag carried by Samples.
        effect.feed_playback(delay_ms, samples.values, samples.beyond_float_peak);
      });
  if (!fed) return varn::Fail(kavo_error(fed.error()));
  return {};
}

PyResult<void> set_apm_config(const Pipeline& handle, uint32_t effect_id, ApmConfig config) {
  // The option word is built before the lookup, so the conversion happens outside the with_effect
  // callback and the callback only applies it.
  const auto word = apm_option_word(config);
  auto configured = handle.pipeline->with_effect<oru::audio::ApmEffect>(
      effect_id, [&](oru::audio::ApmEffect& effect) { effect.set_config(word); });
  if (!configured) return varn::Fail(kavo_error(configured.error()));
  return {};
}

std::string dump(const Pipeline& handle) {
  // A failed dump is not raised as a Python error. It ends the process through
  // pipeline_dump_or_fatal, and a successful one is written as compact JSON text.
  return varn::json::to_json(pipeline_dump_or_fatal(handle.pipeline->dump()));
}

// get_effect_type casts an EffectKind straight to an EffectType. This check stops the build if the
// numbering of the two enums ever differs.
static_assert(static_cast<int>(EffectKind::kVad) == static_cast<int>(EffectType::kVad) &&
              static_cast<int>(EffectKind::kApm) == static_cast<int>(EffectType::kApm) &&
              static_cast<int>(EffectKind::kVi) == static_cast<int>(EffectType::kVi) &&
              static_cast<int>(EffectKind::kCustom) == static_cast<int>(EffectType::kCustom));

// Each spec gives the class name, the method name, and the keyword names in the order of the
// function's parameters after the handle. kDump takes none.
constexpr ArgumentSpec kInsertVad{"KavoPipeline", "insert_vad", {"index", "config"}};
constexpr ArgumentSpec kSetVadConfig{"KavoPipeline", "set_vad_config", {"effect_id", "config"}};
constexpr ArgumentSpec kInsertVi{"KavoPipeline", "insert_vi", {"index", "config"}};
constexpr ArgumentSpec kSetViConfig{"KavoPipeline", "set_vi_config", {"effect_id", "config"}};
constexpr ArgumentSpec kGetEffectType{"KavoPipeline", "get_effect_type", {"effect_id"}};
constexpr ArgumentSpec kRemoveEffect{"KavoPipeline", "remove_effect", {"effect_id"}};
constexpr ArgumentSpec kMoveEffect{"KavoPipeline", "move_effect", {"effect_id", "new_index"}};
constexpr ArgumentSpec kGetEffectId{"KavoPipeline", "get_effect_id", {"index"}};
constexpr ArgumentSpec kGetEffectIndex{"KavoPipeline", "get_effect_index", {"effect_id"}};
constexpr ArgumentSpec kDump{"KavoPipeline", "dump"};
constexpr ArgumentSpec kInsertApm{
    "KavoPipeline", "insert_apm", {"index", "playback_sample_rate", "playback_stereo", "config"}};
constexpr ArgumentSpec kUpdateApmPlayback{
    "KavoPipeline", "update_apm_playback", {"effect_id", "samples", "delay_ms"}};
constexpr ArgumentSpec kSetApmConfig{"KavoPipeline", "set_apm_config", {"effect_id", "config"}};

// Each entry binds a function to its spec and docstring, so a function's parameters after the
// handle must line up with the names in its spec.
const Member kPipelineMembers[] = {
    readonly<&effect_count>("effect_count", "Get the number of effects in the pipeline."),
    method<&insert_vad, kInsertVad>("Insert a VAD effect at the specified index.\n"
                                    "\n"
                                    "Args:\n"
                                    "    index: Position to insert the effect\n"
                                    "    config: VAD configuration\n"
                                    "\n"
                                    "Returns:\n"
                                    "    The effect ID for the inserted effect"),
    method<&insert_apm, kInsertApm>(
        "Insert an APM effect at the specified index.\n"
        "\n"
        "Args:\n"
        "    index: Position to insert the effect\n"
        "    playback_sample_rate: Sample rate of playback audio for echo cancellation\n"
        "    playback_stereo: Whether playback audio is stereo\n"
        "    config: APM configuration\n"
        "\n"
        "Returns:\n"
        "    The effect ID for the inserted effect"),
    method<&insert_vi, kInsertVi>("Insert a Voice Isolation effect at the specified index.\n"
                                  "\n"
                                  "Args:\n"
                                  "    index: Position to insert the effect\n"
                                  "    config: Voice isolation configuration\n"
                                  "\n"
                                  "Returns:\n"
                                  "    The effect ID for the inserted effect"),
    method<&update_apm_playback, kUpdateApmPlayback>(
        "Feed playback audio into an APM effect for echo cancellation.\n"
        "\n"
        "Call this with the audio that is being played back on the local device, so the echo\n"
        "canceller knows what to subtract from the captured signal.\n"
        "\n"
        "Args:\n"
        "    effect_id: ID of the APM effect\n"
        "    samples: Interleaved playback samples in the sample rate and layout given to "
        "insert_apm()\n"
        "    delay_ms: Estimated delay between playback and capture in milliseconds"),
    method<&set_vad_config, kSetVadConfig>("Replace the configuration of a VAD effect."),
    method<&set_apm_config, kSetApmConfig>("Replace the configuration of an APM effect."),
    method<&set_vi_config, kSetViConfig>("Replace the configuration of a Voice Isolation effect."),
    method<&get_effect_type, kGetEffectType>("Get the type of an effect."),
    method<&remove_effect, kRemoveEffect>("Remove an effect from the pipeline.\n"
                                          "\n"
                                          "Args:\n"
                                          "    effect_id: The ID of the effect to remove"),
    method<&move_effect, kMoveEffect>("Move an effect to a new position in the pipeline.\n"
                                      "\n"
                                      "Args:\n"
                                      "    effect_id: The ID of the effect to move\n"
                                      "    new_index: The new position for the effect"),
    method<&get_effect_id, kGetEffectId>("Get the effect ID at a given index.\n"
                                         "\n"
                                         "Args:\n"
                                         "    index: The index of the effect\n"
                                         "\n"
                                         "Returns:\n"
                                         "    The effect ID at the given index"),
    method<&get_effect_index, kGetEffectIndex>("Get the index of an effect by its ID.\n"
                                               "\n"
                                               "Args:\n"
                                               "    effect_id: The ID of the effect\n"
                                               "\n"
                                               "Returns:\n"
                                               "    The index of the effect in the pipeline"),
    method<&dump, kDump>("Dump the pipeline configuration as a JSON string.\n"
                         "\n"
                         "Returns:\n"
                         "    JSON string describing all effects in the pipeline"),
};

constexpr const char kPipelineDoc[] =
    "KAVO audio processing pipeline.\n"
    "\n"
    "The pipeline manages a chain of audio effects that process audio samples.\n"
    "Effects can include VAD (voice activity detection), APM (audio processing module),\n"
    "VI (voice isolation) and custom effects.\n"
    "\n"
    "Example:\n"
    "\n"
    "```python\n"
    "encoder = KavoEncoder(KavoAudioEncoderConfig())\n"
    "pipeline = encoder.pipeline\n"
    "\n"
    "# Add VAD effect\n"
    "pipeline.insert_vad(0, KavoVadConfig())\n"
    "\n"
    "# Get effect count\n"
    "print(pipeline.effect_count)\n"
    "```";

}  // namespace

// A dump error is treated as unrecoverable: fatal receives the error's text. Otherwise the JSON
// value is moved out of the result.
varn::json::JsonValue pipeline_dump_or_fatal(
    varn::Result<varn::json::JsonValue, oru::audio::PipelineError> dump) {
  if (!dump) fatal(oru::audio::to_string(dump.error()));
  return std::move(*dump);
}

// The class definition is a function-local static. It is built on the first call, and the same
// object is returned on every later call.
const ClassDef& PyClass<Pipeline>::def() {
  static const ClassDef def =
      class_def<Pipeline>("kavo_voice.KavoPipeline", kPipelineDoc, kPipelineMembers);
  return def;
}

}  // namespace kavo::py
