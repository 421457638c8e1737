/*
 * Turns the two reasons an effect gets no model into text, and keeps the process's shared model:
 * acquire returns the live model while any holder exists, otherwise runs the loader, checks its
 * hop and stores only a weak reference.
 */
#include "voice_isolation/shared_model.h"

#include "varn/base/src/overloaded.h"

namespace kavo::vi {

std::string VoiceIsolationError::text() const {
  return std::visit(varn::Overloaded{
                        [](const InitializationFailed& e) {
                          return "failed to initialize voice isolation (" + e.error.text() + ")";
                        },
                        [](const UnexpectedFrameSize& e) {
                          return "voice isolation model expects " + std::to_string(e.hop_size) +
                                 " samples per frame, pipeline delivers " +
                                 std::to_string(kEffectHopSize);
                        },
                    },
                    kind);
}

// The mutex is held across the loader, so callers arriving during a load wait and then find the
// new model through the weak pointer.
varn::Result<std::shared_ptr<const SpeechModel>, VoiceIsolationError> SharedModelSlot::acquire() {
  std::lock_guard lock(mutex_);
  if (auto live = model_.lock()) return std::shared_ptr<const SpeechModel>(std::move(live));
  auto model = loader_();
  // Failures return before model_ is assigned, so a later call loads again.
  if (!model)
    return varn::Fail(VoiceIsolationError{InitializationFailed{std::move(model.error())}});
  if (model->params.hop_size != kEffectHopSize) {
    return varn::Fail(VoiceIsolationError{UnexpectedFrameSize{model->params.hop_size}});
  }
  auto shared = std::make_shared<const SpeechModel>(std::move(*model));
  model_ = shared;
  return std::shared_ptr<const SpeechModel>(std::move(shared));
}

EnhancementParams effect_enhancement_params() {
  return EnhancementParams{};
}

SharedModelSlot& shared_model_slot() {
  static SharedModelSlot slot([]() -> Result<SpeechModel> {
    auto archive = load_default_model();
    if (!archive) return varn::Fail(std::move(archive.error()));
    return load_speech_model(*archive, effect_enhancement_params());
  });
  return slot;
}

}  // namespace kavo::vi
