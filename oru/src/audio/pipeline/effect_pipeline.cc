/*
 * Keeps an ordered list of effects, each named by a random non-zero id, behind one mutex. Each
 * public call takes a Guard and refuses work once a call has thrown while holding it.
 * process_block passes one slot through the effects in list order, and dump collects their
 * configs. Callers should keep ids, not indexes, because insert, remove and move shift indexes.
 */
#include "oru/src/audio/pipeline/effect_pipeline.h"

#include <exception>
#include <utility>

#include "oru/src/audio/pipeline/effect_id.h"

namespace oru::audio {

// Records how many exceptions are already in flight, so the destructor poisons only for one thrown
// inside the guarded scope, not for unwinding already under way.
EffectPipeline::Guard::Guard(const EffectPipeline& pipeline)
    : pipeline_(pipeline), exceptions_(std::uncaught_exceptions()) {
  pipeline_.mutex_.lock();
}

EffectPipeline::Guard::~Guard() {
  // After a throw, such as from an effect's process(), the list may be half changed, so every
  // later call fails with lock_poisoned and effect_count gives 0.
  if (std::uncaught_exceptions() > exceptions_) pipeline_.poisoned_ = true;
  pipeline_.mutex_.unlock();
}

std::shared_ptr<EffectPipeline> EffectPipeline::create() {
  return std::make_shared<EffectPipeline>();
}

// This is a linear scan under the caller's lock that returns the first entry with that id.
std::optional<size_t> EffectPipeline::find(uint32_t effect_id) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].effect_id == effect_id) return i;
  }
  return std::nullopt;
}

Result<uint32_t, PipelineError> EffectPipeline::insert(uint64_t index,
                                                       std::unique_ptr<Effect> effect) {
  Guard guard(*this);
  if (poisoned_) return varn::Fail(PipelineError::lock_poisoned());
  // An index equal to the size is allowed and appends the effect.
  if (index > entries_.size()) {
    return varn::Fail(PipelineError::index_out_of_bounds("index", index, entries_.size()));
  }
  const uint32_t effect_id = next_effect_id();
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(index),
                  Entry{effect_id, std::move(effect)});
  return effect_id;
}

Result<void, PipelineError> EffectPipeline::remove(uint32_t effect_id) {
  std::unique_ptr<Effect> removed;  // destroyed after the lock is released
  Guard guard(*this);
  if (poisoned_) return varn::Fail(PipelineError::lock_poisoned());
  const auto index = find(effect_id);
  if (!index) return varn::Fail(PipelineError::effect_not_found(effect_id));
  removed = std::move(entries_[*index].effect);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(*index));
  return {};
}

Result<void, PipelineError> EffectPipeline::move(uint32_t effect_id, uint64_t new_index) {
  Guard guard(*this);
  if (poisoned_) return varn::Fail(PipelineError::lock_poisoned());
  if (new_index > entries_.size()) {
    return varn::Fail(PipelineError::index_out_of_bounds("new_index", new_index, entries_.size()));
  }
  const auto index = find(effect_id);
  if (!index) return varn::Fail(PipelineError::effect_not_found(effect_id));
  size_t from = *index;
  size_t to = static_cast<size_t>(new_index);
  if (from == to) return {};
  // new_index names the gap before the entry now at that index, and erasing first shifts later
  // entries down by one. For example, moving A in [A,B,C] to 2 sets to to 1 and gives [B,A,C],
  // while 3 gives [B,C,A]; from + 1 == to leaves the order unchanged.
  if (from < to) --to;
  Entry entry = std::move(entries_[from]);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(from));
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(to), std::move(entry));
  return {};
}

Result<uint32_t, PipelineError> EffectPipeline::effect_id_at(uint64_t index) const {
  Guard guard(*this);
  if (poisoned_) return varn::Fail(PipelineError::lock_poisoned());
  // Unlike insert, an index equal to the size is out of range here.
  if (index >= entries_.size()) {
    return varn::Fail(PipelineError::index_out_of_bounds("index", index, entries_.size()));
  }
  return entries_[index].effect_id;
}

Result<uint64_t, PipelineError> EffectPipeline::effect_index_of(uint32_t effect_id) const {
  Guard guard(*this);
  if (poisoned_) return varn::Fail(PipelineError::lock_poisoned());
  const auto index = find(effect_id);
  if (!index) return varn::Fail(PipelineError::effect_not_found(effect_id));
  return uint64_t{*index};
}

Result<EffectKind, PipelineError> EffectPipeline::effect_kind_of(uint32_t effect_id) const {
  Guard guard(*this);
  if (poisoned_) return varn::Fail(PipelineError::lock_poisoned());
  const auto index = find(effect_id);
  if (!index) return varn::Fail(PipelineError::effect_not_found(effect_id));
  return entries_[*index].effect->kind();
}

uint64_t EffectPipeline::effect_count() const {
  Guard guard(*this);
  // A poisoned pipeline reports no effects rather than an error.
  return poisoned_ ? 0 : entries_.size();
}

Result<Effect*, EffectConfigError> EffectPipeline::effect_of_kind(uint32_t effect_id,
                                                                  EffectKind kind) {
  // This call takes no Guard of its own and reads the list directly; the returned pointer stays
  // owned by its entry.
  if (poisoned_) {
    return varn::Fail(EffectConfigError::pipeline_error(PipelineError::lock_poisoned()));
  }
  const auto index = find(effect_id);
  if (!index) {
    return varn::Fail(
        EffectConfigError::pipeline_error(PipelineError::effect_not_found(effect_id)));
  }
  Effect* effect = entries_[*index].effect.get();
  if (effect->kind() != kind) return varn::Fail(EffectConfigError::wrong_effect_kind(kind));
  return effect;
}

Result<std::optional<AudioBlock>, PipelineError> EffectPipeline::process_block(AudioBlock block) {
  // The slot is built before the lock is taken, and an effect may empty it, so the result can be
  // nullopt.
  BlockSlot slot(std::move(block));
  Guard guard(*this);
  if (poisoned_) return varn::Fail(PipelineError::lock_poisoned());
  // An exception from process() propagates, and the Guard's destructor then poisons the pipeline.
  for (Entry& entry : entries_) entry.effect->process(slot);
  return slot;
}

Result<varn::json::JsonValue, PipelineError> EffectPipeline::dump() const {
  Guard guard(*this);
  if (poisoned_) return varn::Fail(PipelineError::lock_poisoned());
  varn::json::JsonArray effects;
  effects.reserve(entries_.size());
  // Configs are taken in list order, so array positions match effect indexes.
  for (const Entry& entry : entries_) effects.push_back(entry.effect->config());
  // Dumps show every object's keys in byte order.
  return varn::json::sorted_unique(varn::json::JsonValue::array(std::move(effects)));
}

}  // namespace oru::audio
