// EffectPipeline: the ordered list of effects an encoder runs over each
// block before encoding and a decoder over each decoded block.
//
// One pipeline is shared (std::shared_ptr) by its encoder or decoder and by
// every Python handle taken from it, so effects can be added, reordered,
// reconfigured and removed from any thread while audio flows. One mutex
// guards the list and the state of every effect; every operation holds it
// for its whole run, so a block is never processed while the list changes.
// Lock order: the pipeline mutex, then the effect id generator's.
//
// Effects are addressed by their id (see effect_id.h), given at insertion
// and never changed. An operation abandoned by an exception while it holds
// the mutex (an effect that throws, an exhausted heap) poisons the pipeline
// for good: every operation then fails with kLockPoisoned, effect_count()
// reads 0, and the effects stay until the pipeline goes.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "oru/src/audio/block.h"
#include "oru/src/audio/pipeline/effect.h"
#include "oru/src/audio/pipeline/pipeline_error.h"
#include "varn/base/src/function_ref.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"

namespace oru::audio {

using varn::Result;

// An effect type with a fixed kind, reachable through with_effect<T>().
template <class T>
concept KindedEffect = std::derived_from<T, Effect> && requires {
  { T::kKind } -> std::convertible_to<EffectKind>;
};

class EffectPipeline {
 public:
  // A new, empty pipeline.
  static std::shared_ptr<EffectPipeline> create();

  EffectPipeline() = default;
  EffectPipeline(const EffectPipeline&) = delete;
  EffectPipeline& operator=(const EffectPipeline&) = delete;

  // Inserts `effect` at `index` (equal to the count appends) and returns its
  // new id. Build the effect before calling: only the insertion runs under
  // the lock. On failure the effect is destroyed and no id is drawn.
  // Errors: kLockPoisoned; kIndexOutOfBounds ("index", index, count).
  Result<uint32_t, PipelineError> insert(uint64_t index, std::unique_ptr<Effect> effect);

  // Removes the effect and destroys it with everything it holds.
  // Errors: kLockPoisoned; kEffectNotFound.
  Result<void, PipelineError> remove(uint32_t effect_id);

  // Moves the effect to `new_index`, a place in the list as it stands before
  // the move: it ends up just before the effect that sat there, or last when
  // new_index equals the count. Errors: kLockPoisoned; kIndexOutOfBounds
  // ("new_index", new_index, count), checked before the id; kEffectNotFound.
  Result<void, PipelineError> move(uint32_t effect_id, uint64_t new_index);

  // Errors: kLockPoisoned; kIndexOutOfBounds ("index", index, count).
  Result<uint32_t, PipelineError> effect_id_at(uint64_t index) const;
  // Errors: kLockPoisoned; kEffectNotFound.
  Result<uint64_t, PipelineError> effect_index_of(uint32_t effect_id) const;
  // Errors: kLockPoisoned; kEffectNotFound.
  Result<EffectKind, PipelineError> effect_kind_of(uint32_t effect_id) const;
  // The number of effects; 0 once poisoned.
  uint64_t effect_count() const;

  // Runs `change` on the effect with `effect_id` under the lock, for
  // reconfiguring a built-in kind. Errors: kPipeline (kLockPoisoned,
  // kEffectNotFound); kWrongEffectKind (T::kKind) when the id names an
  // effect of another kind.
  template <KindedEffect T>
  Result<void, EffectConfigError> with_effect(uint32_t effect_id,
                                              varn::FunctionRef<void(T&)> change);

  // Runs `block` through every effect in list order and returns what the
  // slot holds at the end: the block, another one an effect released, or
  // nothing when an effect holds it back. Allocates nothing itself.
  // Errors: kLockPoisoned (the block is dropped).
  Result<std::optional<AudioBlock>, PipelineError> process_block(AudioBlock block);

  // A JSON array with each effect's config() in list order (ids are not
  // part of it), every object's keys in byte order. Errors: kLockPoisoned,
  // which callers treat as fatal.
  Result<varn::json::JsonValue, PipelineError> dump() const;

 private:
  struct Entry {
    uint32_t effect_id;
    std::unique_ptr<Effect> effect;
  };

  // Holds the mutex; marks the pipeline poisoned when released by an
  // exception that started while it was held.
  class Guard {
   public:
    explicit Guard(const EffectPipeline& pipeline);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const EffectPipeline& pipeline_;
    int exceptions_;
  };

  // The entry's position, or none. Call with the mutex held.
  std::optional<size_t> find(uint32_t effect_id) const;
  Result<Effect*, EffectConfigError> effect_of_kind(uint32_t effect_id, EffectKind kind);

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::vector<Entry> entries_;  // index 0 runs first
};

template <KindedEffect T>
Result<void, EffectConfigError> EffectPipeline::with_effect(uint32_t effect_id,
                                                            varn::FunctionRef<void(T&)> change) {
  Guard guard(*this);
  auto effect = effect_of_kind(effect_id, T::kKind);
  if (!effect) return varn::Fail(std::move(effect).error());
  change(static_cast<T&>(**effect));
  return {};
}

}  // namespace oru::audio
