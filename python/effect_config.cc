/*
 * Defines the Python classes and enumerations for the pipeline's effect configurations. Each class
 * has a constructor function whose omitted arguments take the C++ struct's own default member
 * values, read through small functions, so the header's initializers are the one source of
 * defaults. Member tables expose the struct fields as read-write attributes, and static methods
 * build common presets. The `def()` and `table()` functions build each class or enumeration once,
 * on first use.
 */
#include "python/effect_config.h"

#include "python/bind.h"

namespace kavo::py {
namespace {

// The numbers match the C++ enumerators, so each Python member converts to the same value.
constexpr EnumMember kEffectTypeMembers[] = {{"Vad", 0}, {"Apm", 1}, {"Vi", 2}, {"Custom", 3}};
constexpr EnumMember kNoiseSuppressionLevelMembers[] = {
    {"None", 0}, {"Low", 1}, {"Moderate", 2}, {"High", 3}, {"VeryHigh", 4}};
constexpr EnumMember kGainControllerVersionMembers[] = {{"None", 0}, {"V1", 1}, {"V2", 2}};

// KavoVadSensitivity

constexpr ArgumentSpec kNewVadSensitivity{
    "KavoVadSensitivity", "__new__", {"attack_threshold", "release_threshold"}};

// Reads the default from a value-initialized struct, so it always equals the header's initializer
// (0.9).
float default_attack_threshold() {
  return VadSensitivity{}.attack_threshold;
}
float default_release_threshold() {
  return VadSensitivity{}.release_threshold;
}

// Omitted arguments take the values of the two functions above.
VadSensitivity new_vad_sensitivity(Default<float, &default_attack_threshold> attack_threshold,
                                   Default<float, &default_release_threshold> release_threshold) {
  return {attack_threshold.value, release_threshold.value};
}

const Member kVadSensitivityMembers[] = {
    field<&VadSensitivity::attack_threshold>("attack_threshold",
                                             "Threshold for triggering voice activity detection"),
    field<&VadSensitivity::release_threshold>("release_threshold",
                                              "Threshold for releasing voice activity detection"),
};

// KavoVadConfig

constexpr ArgumentSpec kNewVadConfig{"KavoVadConfig", "__new__", {"voice_activity", "volume_gate"}};

// An omitted or None volume_gate stays absent, so the volume gate is off unless given.
VadConfig new_vad_config(std::optional<VadSensitivity> voice_activity,
                         std::optional<VadSensitivity> volume_gate) {
  // The constructor always enables the voice vote; only the property can switch it off.
  return {voice_activity.value_or(VadSensitivity{}), volume_gate};
}

constexpr ArgumentSpec kVadDisabled{"KavoVadConfig", "disabled"};
// The only preset here that leaves both votes absent, since the constructor always fills
// voice_activity.
VadConfig vad_disabled() {
  return {std::nullopt, std::nullopt};
}

const Member kVadConfigMembers[] = {
    field<&VadConfig::voice_activity>("voice_activity",
                                      "Voice activity sensitivity (None to disable)"),
    field<&VadConfig::volume_gate>("volume_gate", "Volume gate sensitivity (None to disable)"),
    static_method<&vad_disabled, kVadDisabled>(
        "Create a configuration that disables VAD entirely."),
};

// KavoApmConfig

constexpr ArgumentSpec kNewApmConfig{"KavoApmConfig",
                                     "__new__",
                                     {"echo_canceller", "high_pass_filter", "transient_suppressor",
                                      "noise_suppression_level", "gain_controller_version"}};

// Every option defaults to off, matching ApmConfig's initializers.
ApmConfig new_apm_config(
    Default<bool, false> echo_canceller, Default<bool, false> high_pass_filter,
    Default<bool, false> transient_suppressor,
    Default<NoiseSuppressionLevel, NoiseSuppressionLevel::kNone> noise_suppression_level,
    Default<GainControllerVersion, GainControllerVersion::kNone> gain_controller_version) {
  return {echo_canceller.value, high_pass_filter.value, transient_suppressor.value,
          noise_suppression_level.value, gain_controller_version.value};
}

constexpr ArgumentSpec kWithNoiseSuppression{"KavoApmConfig", "with_noise_suppression", {"level"}};
// Only the noise suppression level is set; every other field keeps its off default.
ApmConfig with_noise_suppression(NoiseSuppressionLevel level) {
  ApmConfig config;
  config.noise_suppression_level = level;
  return config;
}

const Member kApmConfigMembers[] = {
    field<&ApmConfig::echo_canceller>("echo_canceller", "Enable echo cancellation"),
    field<&ApmConfig::high_pass_filter>("high_pass_filter", "Enable high-pass filter"),
    field<&ApmConfig::transient_suppressor>("transient_suppressor", "Enable transient suppression"),
    field<&ApmConfig::noise_suppression_level>("noise_suppression_level",
                                               "Noise suppression level"),
    field<&ApmConfig::gain_controller_version>("gain_controller_version",
                                               "Gain controller version"),
    static_method<&with_noise_suppression, kWithNoiseSuppression>(
        "Create a configuration with noise suppression "
        "enabled."),
};

// KavoViConfig

constexpr ArgumentSpec kNewViConfig{"KavoViConfig", "__new__", {"enabled", "attenuation_limit_db"}};

float default_attenuation_limit_db() {
  return ViConfig{}.attenuation_limit_db;
}

// The effect is enabled unless told otherwise; the attenuation limit defaults to the header's 100
// dB, read through the function above.
ViConfig new_vi_config(Default<bool, true> enabled,
                       Default<float, &default_attenuation_limit_db> attenuation_limit_db) {
  return {enabled.value, attenuation_limit_db.value};
}

const Member kViConfigMembers[] = {
    field<&ViConfig::enabled>("enabled", "Whether the effect is active"),
    field<&ViConfig::attenuation_limit_db>(
        "attenuation_limit_db", "Upper bound for how much background sound is attenuated, in dB"),
};

constexpr const char kVadSensitivityDoc[] = "Voice activity threshold configuration.";
constexpr const char kVadConfigDoc[] = "Configuration for Voice Activity Detection effect.";
constexpr const char kApmConfigDoc[] = "Configuration for Audio Processing Module effect.";
// The docstring says the first instance loads the inference model and later ones share it.
constexpr const char kViConfigDoc[] =
    "Configuration for the Voice Isolation effect.\n"
    "\n"
    "The effect is based on DeepFilterNet and separates speech from background sound. The first\n"
    "instance loads the inference model, additional instances share it.";

}  // namespace

// Each table is a function-local static, built on the first call.
const EnumTable& PyEnum<EffectType>::table() {
  static const EnumTable table("kavo_voice.KavoEffectType", "Type of an effect in the pipeline.",
                               kEffectTypeMembers);
  return table;
}

const EnumTable& PyEnum<NoiseSuppressionLevel>::table() {
  static const EnumTable table(
      "kavo_voice.KavoNoiseSuppressionLevel",
      "Noise suppression level for APM. `None` disables noise suppression.",
      kNoiseSuppressionLevelMembers);
  return table;
}

const EnumTable& PyEnum<GainControllerVersion>::table() {
  static const EnumTable table(
      "kavo_voice.KavoGainControllerVersion",
      "Gain controller version for APM. `None` disables automatic gain control.",
      kGainControllerVersionMembers);
  return table;
}

const ClassDef& PyClass<VadSensitivity>::def() {
  static const ClassDef def = class_def<VadSensitivity>(
      "kavo_voice.KavoVadSensitivity", kVadSensitivityDoc, kVadSensitivityMembers,
      constructor<&new_vad_sensitivity, kNewVadSensitivity>());
  return def;
}

// The constructor docstring's 0.9/0.8 thresholds are VadSensitivity's default member values.
const ClassDef& PyClass<VadConfig>::def() {
  static const ClassDef def =
      class_def<VadConfig>("kavo_voice.KavoVadConfig", kVadConfigDoc, kVadConfigMembers,
                           constructor<&new_vad_config, kNewVadConfig>(
                               "Args:\n"
                               "    voice_activity: Voice activity sensitivity (default: enabled "
                               "with 0.9/0.8 thresholds)\n"
                               "    volume_gate: Volume gate sensitivity (default: disabled)"));
  return def;
}

const ClassDef& PyClass<ApmConfig>::def() {
  static const ClassDef def =
      class_def<ApmConfig>("kavo_voice.KavoApmConfig", kApmConfigDoc, kApmConfigMembers,
                           constructor<&new_apm_config, kNewApmConfig>());
  return def;
}

const ClassDef& PyClass<ViConfig>::def() {
  static const ClassDef def =
      class_def<ViConfig>("kavo_voice.KavoViConfig", kViConfigDoc, kViConfigMembers,
                          constructor<&new_vi_config, kNewViConfig>());
  return def;
}

}  // namespace kavo::py
