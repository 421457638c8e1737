// The effect interface of the pipeline: what every audio effect implements
// to run inside an EffectPipeline.
//
// An effect works on a block slot, which holds one 20 ms block or nothing
// (an earlier effect held the block back). The pipeline passes the same
// slot to each effect in list order. An effect may change the samples in
// place, set the silent flag, take the block out (hold it back) or put a
// block into an empty slot (release one held earlier). It cannot fail the
// block: an effect that runs into trouble logs it and passes audio on.
//
// process() runs with the pipeline's lock held, on the thread of the
// encoder or decoder that owns the pipeline, once per 20 ms: it must not
// block, and must not allocate in steady state (size scratch at
// construction). Building an effect (model loading, module creation)
// happens before insertion, outside the lock.
//
// Built-in kinds (voice activity, audio processing, voice isolation)
// derive from Effect and name their kind in a static `kKind`, which lets
// EffectPipeline::with_effect<T>() reach them by id to reconfigure them.
// Anything else derives from CustomEffect.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "oru/src/audio/block.h"
#include "varn/base/src/json/value.h"

namespace oru::audio {

// Kind numbers are fixed: KavoEffectType shows them to Python.
enum class EffectKind : uint8_t { kVad = 0, kApm = 1, kVi = 2, kCustom = 3 };

// "Vad", "Apm", "Vi", "Custom".
std::string_view effect_kind_name(EffectKind kind);

// A setting held as f32 in an effect's dump: widened to double, or null
// when not finite.
varn::json::JsonValue f32_json(float value);

using BlockSlot = std::optional<AudioBlock>;

class Effect {
 public:
  virtual ~Effect() = default;
  Effect() = default;
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  virtual EffectKind kind() const = 0;

  // Runs the effect on one slot; see the file comment for the rules.
  virtual void process(BlockSlot& slot) = 0;

  // The effect's element of the pipeline dump. Built-in kinds give an
  // object with a "type" key ("vad", "apm", "vi") and their settings;
  // numbers held as f32 are widened to double, non-finite ones are null.
  virtual varn::json::JsonValue config() const = 0;
};

// An effect of the program's own making; the pipeline shows its config()
// unchanged in the dump.
class CustomEffect : public Effect {
 public:
  static constexpr EffectKind kKind = EffectKind::kCustom;
  EffectKind kind() const final { return kKind; }
};

}  // namespace oru::audio
