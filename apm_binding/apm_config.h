// The eight switches of the audio-processing effect and their packed form,
// the option word: byte n of the word (bits 8n to 8n+7) holds field n in the
// order below.
#pragma once

#include <cstdint>

#include "varn/base/src/json/value.h"

namespace apm_binding {

using ApmOptionWord = uint64_t;

enum class GainControllerVersion : uint8_t { kV1 = 0, kV2 = 1, kNone = 2 };

// The mode of a voice detector that nothing reads; kept in the word and the
// dump only.
enum class VadMode : uint8_t {
  kNormal = 0,
  kLowBitrate = 1,
  kAggressive = 2,
  kVeryAggressive = 3,
  kNone = 0xFF,
};

enum class NoiseSuppressionLevel : uint8_t {
  kLow = 0,
  kModerate = 1,
  kHigh = 2,
  kVeryHigh = 3,
  kNone = 0xFF,
};

struct ApmConfig {
  bool capture_level_adjustment_enabled = false;                                 // byte 0
  bool high_pass_filter_enabled = false;                                         // byte 1
  bool transient_suppression_enabled = false;                                    // byte 2
  bool echo_canceller_enabled = false;                                           // byte 3
  bool pre_amplifier_enabled = false;                                            // byte 4
  GainControllerVersion gain_controller_version = GainControllerVersion::kNone;  // byte 5
  VadMode voice_activity_detection_mode = VadMode::kNone;                        // byte 6
  NoiseSuppressionLevel noise_suppression_level = NoiseSuppressionLevel::kNone;  // byte 7

  friend bool operator==(const ApmConfig&, const ApmConfig&) = default;
};

ApmOptionWord to_option_word(const ApmConfig& config);

// Reads every byte of the word, whatever it holds: a switch byte is on when
// it is not 0; the gain controller byte is none at 2, V2 when odd and V1
// otherwise; a detector mode or noise suppression level outside the table
// (other than 0..3) is none.
ApmConfig from_option_word(ApmOptionWord word);

// The JSON form: the eight fields by name, members in ascending key order;
// booleans for the switches, "V1"/"V2", "Normal".."VeryAggressive" and
// "Low".."VeryHigh" for the others, null for none.
varn::json::JsonValue to_json(const ApmConfig& config);

}  // namespace apm_binding
