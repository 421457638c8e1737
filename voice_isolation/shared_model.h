// The process-wide shared model slot: every voice isolation effect that
// exists at the same time uses one loaded model. The slot holds only a weak
// reference; the effects hold the strong ones, so the model is unpacked and
// its networks loaded when the first effect is created, freed with the last
// one, and loaded again by the next.
//
// The shared model is never run: an effect copies it (the copy shares the
// immutable network plans and gets its own run states) and works on its
// copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "voice_isolation/model_error.h"
#include "voice_isolation/speech_model.h"

namespace kavo::vi {

// The hop the voice isolation effect feeds: 10 ms at 48 kHz.
inline constexpr uint32_t kEffectHopSize = 480;

struct InitializationFailed {
  ModelError error;
};
struct UnexpectedFrameSize {
  uint32_t hop_size;
};

// Why an effect could not get its model.
struct VoiceIsolationError {
  std::variant<InitializationFailed, UnexpectedFrameSize> kind;

  // "failed to initialize voice isolation (<loader text>)" or "voice
  // isolation model expects <hop> samples per frame, pipeline delivers 480".
  std::string text() const;
};

class SharedModelSlot {
 public:
  using Loader = std::function<Result<SpeechModel>()>;

  explicit SharedModelSlot(Loader loader) : loader_(std::move(loader)) {}

  // The live shared model, or a newly loaded one when no effect holds it.
  // A failed load caches nothing: the next call tries again. Errors:
  // InitializationFailed with the loader's error, UnexpectedFrameSize when
  // the model's hop is not kEffectHopSize (the model is dropped).
  varn::Result<std::shared_ptr<const SpeechModel>, VoiceIsolationError> acquire();

 private:
  std::mutex mutex_;
  std::weak_ptr<const SpeechModel> model_;
  Loader loader_;
};

// The settings the voice isolation effects load the model with: one
// channel, no post-filter, no attenuation limit, thresholds -10, 30 and
// 20 dB, MEAN reduction.
EnhancementParams effect_enhancement_params();

// The process's slot, loading the embedded archive.
SharedModelSlot& shared_model_slot();

}  // namespace kavo::vi
