/*
 * Renders pipeline and effect-configuration errors as display text.
 */
#include "oru/src/audio/pipeline/pipeline_error.h"

namespace oru::audio {

std::string to_string(const PipelineError& error) {
  switch (error.kind) {
    case PipelineError::Kind::kIndexOutOfBounds:
      // For example, effect_id_at(3) on 3 effects gives "index 3 out of bounds for index (max:
      // 3)".
      return "index " + std::to_string(error.index) + " out of bounds for " +
             std::string(error.name) + " (max: " + std::to_string(error.max) + ")";
    case PipelineError::Kind::kEffectNotFound:
      return "effect with id " + std::to_string(error.effect_id) + " not found";
    case PipelineError::Kind::kLockPoisoned:
      return "lock poisoned";
    case PipelineError::Kind::kVoiceIsolationFailed:
      // Returned as is: this is the creation error's own text.
      return error.detail;
  }
  // Reached only by a kind value outside the listed enumerators.
  return {};
}

std::string to_string(const EffectConfigError& error) {
  switch (error.kind) {
    case EffectConfigError::Kind::kPipeline:
      return to_string(error.pipeline);
    case EffectConfigError::Kind::kWrongEffectKind:
      // `needed` is the kind the caller asked for, not the kind the effect has.
      return "effect is not of type " + std::string(effect_kind_name(error.needed));
  }
  return {};
}

}  // namespace oru::audio
