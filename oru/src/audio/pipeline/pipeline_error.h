// Errors of the effect pipeline's operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "oru/src/audio/pipeline/effect.h"

namespace oru::audio {

struct PipelineError {
  enum class Kind : uint8_t {
    kIndexOutOfBounds,      // `name` ("index" or "new_index"), `index`, `max`
    kEffectNotFound,        // `effect_id`
    kLockPoisoned,          // an earlier operation was abandoned while holding the lock
    kVoiceIsolationFailed,  // creating a voice isolation effect failed: `detail`
  };

  static PipelineError index_out_of_bounds(std::string_view name, uint64_t index, uint64_t max) {
    return {Kind::kIndexOutOfBounds, name, index, max, 0, {}};
  }
  static PipelineError effect_not_found(uint32_t effect_id) {
    return {Kind::kEffectNotFound, {}, 0, 0, effect_id, {}};
  }
  static PipelineError lock_poisoned() { return {Kind::kLockPoisoned, {}, 0, 0, 0, {}}; }
  // `detail` is the display text of the effect's own creation error.
  static PipelineError voice_isolation_failed(std::string detail) {
    return {Kind::kVoiceIsolationFailed, {}, 0, 0, 0, std::move(detail)};
  }

  Kind kind;
  std::string_view name;  // kIndexOutOfBounds: a static text
  uint64_t index;
  uint64_t max;  // the number of effects at the time
  uint32_t effect_id;
  std::string detail;

  friend bool operator==(const PipelineError&, const PipelineError&) = default;
};

// "index {index} out of bounds for {name} (max: {max})", "effect with id {id}
// not found", "lock poisoned", or the detail text.
std::string to_string(const PipelineError& error);

// The error of operations that address one effect of a given kind by id.
struct EffectConfigError {
  enum class Kind : uint8_t {
    kPipeline,         // `pipeline`
    kWrongEffectKind,  // `needed`: the id names an effect of another kind
  };

  static EffectConfigError pipeline_error(PipelineError error) {
    return {Kind::kPipeline, std::move(error), EffectKind::kCustom};
  }
  static EffectConfigError wrong_effect_kind(EffectKind needed) {
    return {Kind::kWrongEffectKind, PipelineError::lock_poisoned(), needed};
  }

  Kind kind;
  PipelineError pipeline;  // kPipeline
  EffectKind needed;       // kWrongEffectKind

  friend bool operator==(const EffectConfigError&, const EffectConfigError&) = default;
};

// The pipeline error's text, or "effect is not of type " + "Vad", "Apm",
// "Vi" or "Custom".
std::string to_string(const EffectConfigError& error);

}  // namespace oru::audio
