// VoiceIsolationEffect: removes background sound from the audio of a
// pipeline with the speech enhancer (voice_isolation/speech_enhancer.h).
//
// Each 20 ms stereo block is mixed to mono and enhanced as two 10 ms hops;
// the enhanced mono goes back into both channels. Mono spread to stereo
// (each channel s * 1/sqrt(2)) thus leaves as the enhanced s * 1/sqrt(2) in
// each channel, and true stereo leaves with the same signal in both. The
// enhancer delays the audio by 1440 samples (30 ms).
//
// The effect never fails a block: when the enhancer fails it logs a warning
// and passes every later block through ("failed") until it is disabled and
// enabled again, which clears the enhancer's history. Every effect has its
// own enhancer on the networks that all live voice isolation effects share.
#pragma once

#include <array>
#include <memory>

#include "oru/src/audio/pipeline/effect.h"
#include "varn/base/src/result.h"
#include "voice_isolation/shared_model.h"
#include "voice_isolation/speech_enhancer.h"

namespace oru::audio {

class VoiceIsolationEffect final : public Effect {
 public:
  static constexpr EffectKind kKind = EffectKind::kVi;

  // An effect on the process's shared model, loading it when no live
  // effect holds it. Disabled effects get their enhancer all the same.
  // Errors: the shared model slot's (the model failed to load, or its hop
  // is not 10 ms).
  static varn::Result<std::unique_ptr<VoiceIsolationEffect>, kavo::vi::VoiceIsolationError> create(
      bool enabled, float attenuation_limit_db);

  // An effect running `enhancer`, whose hop must be 480 samples of one
  // channel; the limit is applied to it.
  VoiceIsolationEffect(std::unique_ptr<kavo::vi::SpeechEnhancer> enhancer, bool enabled,
                       float attenuation_limit_db);

  EffectKind kind() const override { return kKind; }

  // Enhances the slot's block in place while enabled and not failed. A
  // failure in the second hop leaves the first half enhanced.
  void process(BlockSlot& slot) override;

  // {"type": "vi", "enabled", "attenuation_limit_db" (null when not
  // finite), "failed"}.
  varn::json::JsonValue config() const override;

  // Switching on a disabled effect clears the enhancer's history and the
  // failure; the limit applies from the next hop on. Switching off keeps
  // the history as it is.
  void reconfigure(bool enabled, float attenuation_limit_db);

  bool enabled() const { return enabled_; }
  bool failed() const { return failed_; }
  float attenuation_limit_db() const { return attenuation_limit_db_; }

 private:
  static constexpr size_t kHop = kavo::vi::kEffectHopSize;
  static_assert(kHop * 2 == kFramesPerBlock);

  std::unique_ptr<kavo::vi::SpeechEnhancer> enhancer_;
  float attenuation_limit_db_;
  bool enabled_;
  bool failed_ = false;
  std::array<float, kHop> input_{};
  std::array<float, kHop> output_{};
};

}  // namespace oru::audio
