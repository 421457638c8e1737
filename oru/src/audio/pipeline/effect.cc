#include "oru/src/audio/pipeline/effect.h"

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
  return "Custom";
}

}  // namespace oru::audio
