/*
 * Maps effect kinds to their dump names, and turns f32 settings into JSON numbers, with null for
 * values that are not finite.
 */
#include "oru/src/audio/pipeline/effect.h"

#include <cmath>

namespace oru::audio {

std::string_view effect_kind_name(EffectKind kind) {
  switch (kind) {
    case EffectKind::kVad:
      return "Vad";
    case EffectKind::kApm:
      return "Apm";
    case EffectKind::kVi:
      return "Vi";
    case EffectKind::kCustom:
      return "Custom";
  }
  // Reached only for a value outside the four enumerators, such as a byte 4 cast to EffectKind,
  // which also reads "Custom".
  return "Custom";
}

varn::json::JsonValue f32_json(float value) {
  if (!std::isfinite(value)) return varn::json::JsonValue::null();
  return varn::json::JsonValue::number(static_cast<double>(value));
}

}  // namespace oru::audio
