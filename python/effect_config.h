// Configuration records of the pipeline's effects and their enumerations:
// KavoVadSensitivity, KavoVadConfig, KavoApmConfig, KavoViConfig,
// KavoEffectType, KavoNoiseSuppressionLevel, KavoGainControllerVersion.
// The values are copied into the pipeline when an effect is inserted or
// configured; the records themselves check no ranges.
#pragma once

#include <cstdint>
#include <optional>

#include "python/class.h"
#include "python/enum.h"

namespace kavo::py {

// Kinds of pipeline effects; the numbers are the pipeline's effect kinds.
enum class EffectType : uint8_t { kVad = 0, kApm = 1, kVi = 2, kCustom = 3 };

// kNone switches noise suppression off; the others are the suppressor's levels + 1.
enum class NoiseSuppressionLevel : uint8_t {
  kNone = 0,
  kLow = 1,
  kModerate = 2,
  kHigh = 3,
  kVeryHigh = 4
};

// kNone switches automatic gain control off.
enum class GainControllerVersion : uint8_t { kNone = 0, kV1 = 1, kV2 = 2 };

struct VadSensitivity {
  float attack_threshold = 0.9f;
  float release_threshold = 0.8f;
};

struct VadConfig {
  std::optional<VadSensitivity> voice_activity = VadSensitivity{};  // absent: no voice vote
  std::optional<VadSensitivity> volume_gate;                        // absent: no volume gate
};

struct ApmConfig {
  bool echo_canceller = false;
  bool high_pass_filter = false;
  bool transient_suppressor = false;
  NoiseSuppressionLevel noise_suppression_level = NoiseSuppressionLevel::kNone;
  GainControllerVersion gain_controller_version = GainControllerVersion::kNone;
};

struct ViConfig {
  bool enabled = true;
  float attenuation_limit_db = 100.0f;  // 100 dB or more: no limit
};

template <>
struct PyEnum<EffectType> {
  static const EnumTable& table();
};
template <>
struct PyEnum<NoiseSuppressionLevel> {
  static const EnumTable& table();
};
template <>
struct PyEnum<GainControllerVersion> {
  static const EnumTable& table();
};
template <>
struct PyClass<VadSensitivity> {
  static const ClassDef& def();
};
template <>
struct PyClass<VadConfig> {
  static const ClassDef& def();
};
template <>
struct PyClass<ApmConfig> {
  static const ClassDef& def();
};
template <>
struct PyClass<ViConfig> {
  static const ClassDef& def();
};

}  // namespace kavo::py
