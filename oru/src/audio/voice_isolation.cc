#include "oru/src/audio/voice_isolation.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "oru/src/audio/denormal_flush.h"
#include "varn/base/src/log.h"

namespace oru::audio {
namespace {

// A NaN or infinite sample would stay in the enhancer's normalisation and
// network states for good and turn every later hop into NaN: one bad sample
// would end the audio until the effect is switched off and on. Such samples
// count as 0, and finite ones are limited to +-1e6 (120 dB above full
// scale) so that their powers stay finite.
float usable(float sample) {
  constexpr float kSampleLimit = 1e6f;
  return std::isfinite(sample) ? std::clamp(sample, -kSampleLimit, kSampleLimit) : 0.0f;
}

}  // namespace

varn::Result<std::unique_ptr<VoiceIsolationEffect>, kavo::vi::VoiceIsolationError>
VoiceIsolationEffect::create(bool enabled, float attenuation_limit_db) {
  auto model = kavo::vi::shared_model_slot().acquire();
  if (!model) return varn::Fail(std::move(model.error()));
  return std::make_unique<VoiceIsolationEffect>(
      std::make_unique<kavo::vi::SpeechEnhancer>(std::move(*model)), enabled, attenuation_limit_db);
}

VoiceIsolationEffect::VoiceIsolationEffect(std::unique_ptr<kavo::vi::SpeechEnhancer> enhancer,
                                           bool enabled, float attenuation_limit_db)
    : enhancer_(std::move(enhancer)),
      attenuation_limit_db_(attenuation_limit_db),
      enabled_(enabled) {
  enhancer_->set_attenuation_limit(attenuation_limit_db);
}

void VoiceIsolationEffect::process(BlockSlot& slot) {
  if (!slot || !enabled_ || failed_) return;
  // Faint input decays into denormals inside the enhancer and its
  // networks, each a slow operation; the thread's own mode comes back after.
  const ScopedDenormalFlush flush;
  const std::span<float, kSamplesPerBlock> samples = slot->samples();
  for (size_t first = 0; first < kFramesPerBlock; first += kHop) {
    float* frames = &samples[first * kChannels];
    for (size_t i = 0; i < kHop; ++i) {
      const float left = usable(frames[2 * i]), right = usable(frames[2 * i + 1]);
      input_[i] = (left * kStereoToMonoGain + right * kStereoToMonoGain) * 0.5f;
    }
    if (auto snr = enhancer_->process_hop(input_, output_); !snr) {
      const std::string error = snr.error().text();
      varn::log::warn(
          "voice_isolation.failed",
          {{"error", error}, {"note", [&error] {
                                return "voice isolation failed, passing audio through; " + error;
                              }}});
      failed_ = true;
      return;
    }
    for (size_t i = 0; i < kHop; ++i) {
      frames[2 * i] = frames[2 * i + 1] = output_[i] * kMonoToStereoGain;
    }
  }
}

varn::json::JsonValue VoiceIsolationEffect::config() const {
  // Keys in byte order, as every dump writes them.
  return varn::json::JsonValue::object({
      {"attenuation_limit_db", f32_json(attenuation_limit_db_)},
      {"enabled", varn::json::JsonValue::boolean(enabled_)},
      {"failed", varn::json::JsonValue::boolean(failed_)},
      {"type", varn::json::JsonValue::string("vi")},
  });
}

void VoiceIsolationEffect::reconfigure(bool enabled, float attenuation_limit_db) {
  if (enabled && !enabled_) {
    // Resetting cannot fail: the enhancer's states are all made in memory.
    enhancer_->reset();
    failed_ = false;
  }
  enhancer_->set_attenuation_limit(attenuation_limit_db);
  attenuation_limit_db_ = attenuation_limit_db;
  enabled_ = enabled;
}

}  // namespace oru::audio
