/*
 * Packs the eight fields of ApmConfig into a 64-bit option word, one byte each, unpacks any word
 * back, and renders a config as JSON. Packing writes the switches as 0 or 1 and the enums as their
 * raw values. Unpacking accepts every byte value and maps anything outside a field's table to a
 * defined value, so to_option_word followed by from_option_word gives back the same config.
 */
#include "apm_binding/apm_config.h"

#include <array>

namespace apm_binding {
namespace {

using varn::json::JsonValue;

// Shifts byte n down to the bottom and keeps its low 8 bits through the narrowing cast; for
// example, n = 5 takes bits 40..47.
uint8_t byte_of(ApmOptionWord word, int n) {
  return static_cast<uint8_t>(word >> (8 * n));
}

GainControllerVersion gain_controller_of(uint8_t byte) {
  // For example, 0 and 4 give V1, while 1, 3 and 0xFF give V2; only 2 means none.
  if (byte == 2) return GainControllerVersion::kNone;
  return byte % 2 == 1 ? GainControllerVersion::kV2 : GainControllerVersion::kV1;
}

// Bytes 0..3 name a value of the detector mode or the noise suppression
// level; anything else is none.
template <class E>
E four_valued_of(uint8_t byte) {
  return byte <= 3 ? static_cast<E>(byte) : E::kNone;
}

// Looks up the enum's raw value in a four-slot table; values past the table, such as kNone's 0xFF,
// and empty slots both give JSON null.
template <class E>
JsonValue name_or_null(E value, const std::array<const char*, 4>& names) {
  const auto index = static_cast<uint8_t>(value);
  if (index >= names.size() || names[index] == nullptr) return JsonValue::null();
  return JsonValue::string(names[index]);
}

}  // namespace

ApmOptionWord to_option_word(const ApmConfig& config) {
  const std::array<uint8_t, 8> bytes = {
      config.capture_level_adjustment_enabled,
      config.high_pass_filter_enabled,
      config.transient_suppression_enabled,
      config.echo_canceller_enabled,
      config.pre_amplifier_enabled,
      static_cast<uint8_t>(config.gain_controller_version),
      static_cast<uint8_t>(config.voice_activity_detection_mode),
      static_cast<uint8_t>(config.noise_suppression_level),
  };
  ApmOptionWord word = 0;
  // Bool fields convert to 0 or 1 here; for example, gain V2 puts 0x01 into bits 40..47.
  for (int n = 0; n < 8; ++n) word |= ApmOptionWord{bytes[n]} << (8 * n);
  return word;
}

ApmConfig from_option_word(ApmOptionWord word) {
  return {
      .capture_level_adjustment_enabled = byte_of(word, 0) != 0,
      .high_pass_filter_enabled = byte_of(word, 1) != 0,
      .transient_suppression_enabled = byte_of(word, 2) != 0,
      .echo_canceller_enabled = byte_of(word, 3) != 0,
      .pre_amplifier_enabled = byte_of(word, 4) != 0,
      .gain_controller_version = gain_controller_of(byte_of(word, 5)),
      .voice_activity_detection_mode = four_valued_of<VadMode>(byte_of(word, 6)),
      .noise_suppression_level = four_valued_of<NoiseSuppressionLevel>(byte_of(word, 7)),
  };
}

JsonValue to_json(const ApmConfig& config) {
  // Only two names are filled in, so kNone's value 2 lands on an empty slot and prints null.
  static constexpr std::array<const char*, 4> kVersions = {"V1", "V2"};
  static constexpr std::array<const char*, 4> kVadModes = {"Normal", "LowBitrate", "Aggressive",
                                                           "VeryAggressive"};
  static constexpr std::array<const char*, 4> kLevels = {"Low", "Moderate", "High", "VeryHigh"};
  return JsonValue::object({
      {"capture_level_adjustment_enabled",
       JsonValue::boolean(config.capture_level_adjustment_enabled)},
      {"echo_canceller_enabled", JsonValue::boolean(config.echo_canceller_enabled)},
      {"gain_controller_version", name_or_null(config.gain_controller_version, kVersions)},
      {"high_pass_filter_enabled", JsonValue::boolean(config.high_pass_filter_enabled)},
      {"noise_suppression_level", name_or_null(config.noise_suppression_level, kLevels)},
      {"pre_amplifier_enabled", JsonValue::boolean(config.pre_amplifier_enabled)},
      {"transient_suppression_enabled", JsonValue::boolean(config.transient_suppression_enabled)},
      {"voice_activity_detection_mode",
       name_or_null(config.voice_activity_detection_mode, kVadModes)},
  });
}

}  // namespace apm_binding
