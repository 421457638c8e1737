// ApmEffect, the audio-processing effect: runs the WebRTC audio-processing
// module (see apm_binding/) over the blocks of a pipeline as its capture
// side, and over the program's playback audio as its render side, which the
// echo canceller removes from the capture.
//
// Each 20 ms block goes through the module as two 10 ms halves. A half the
// module fails on keeps its samples and the failure is logged; the block
// always passes on. The pipeline's lock orders every call, so capture and
// render never overlap. Playback samples enter through a SampleGuard, as
// captured ones do at the encoder: one NaN would mute the echo canceller's
// near end for good.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "apm_binding/apm_config.h"
#include "apm_binding/apm_handle.h"
#include "oru/src/audio/pipeline/effect.h"
#include "oru/src/audio/resampler.h"
#include "oru/src/audio/sample_guard.h"

namespace oru::audio {

class ApmEffect final : public Effect {
 public:
  static constexpr EffectKind kKind = EffectKind::kApm;

  // A fresh module configured from `word`, and a resampler that turns
  // playback audio of the given rate and layout into 48 kHz stereo blocks.
  // Errors: AudioError kSampleRate for a playback rate no converter takes
  // (check_sample_rate).
  static Result<std::unique_ptr<ApmEffect>, AudioError> create(uint32_t playback_sample_rate_hz,
                                                               bool playback_stereo,
                                                               apm_binding::ApmOptionWord word);
  // The same on a handle made elsewhere (tests give one on a module that
  // fails); `word` is only recorded. The rate must pass check_sample_rate.
  ApmEffect(std::unique_ptr<apm_binding::ApmHandle> handle, uint32_t playback_sample_rate_hz,
            bool playback_stereo, apm_binding::ApmOptionWord word);

  EffectKind kind() const override { return kKind; }

  // Processes the slot's block in place as capture audio; an empty slot is
  // left alone.
  void process(BlockSlot& slot) override;

  // {"config": the word's JSON form, "sample_rate": the playback rate,
  // "stereo": the playback layout, "type": "apm"}.
  varn::json::JsonValue config() const override;

  // Applies `word` to the running module and keeps it for the dump.
  void set_config(apm_binding::ApmOptionWord word);

  // Sets the delay between playback and its echo in the capture (2^31 ms or
  // more counts as 0), then renders every complete block the playback
  // resampler makes of `samples` (interleaved when stereo) after the guard.
  // Samples short of a block wait in the resampler for the next call.
  // `beyond_float_peak` is the guard's (see SampleGuard::pass).
  void feed_playback(uint64_t delay_ms, std::span<const float> samples,
                     double beyond_float_peak = 0.0,
                     SampleGuard::Clock::time_point now = SampleGuard::Clock::now());

 private:
  using Step =
      varn::Result<void, apm_binding::ApmError> (apm_binding::ApmHandle::*)(std::span<float>);
  // Runs both halves of `block` through `step`, logging each failure as
  // `event`.
  void run_halves(Step step, AudioBlock& block, std::string_view event);

  apm_binding::ApmOptionWord word_;
  std::unique_ptr<apm_binding::ApmHandle> handle_;
  SampleGuard playback_guard_{"playback"};
  IngressResampler playback_;
};

}  // namespace oru::audio
