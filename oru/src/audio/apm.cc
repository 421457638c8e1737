/*
 * create checks the playback rate before anything is built, then the constructor pairs the handle
 * with the playback resampler and guard. Capture blocks come in through process; playback comes in
 * through feed_playback, which sets the delay, lets the guard pass usable samples and drains every
 * whole block out of the resampler into the render step. Both paths split each block in
 * run_halves.
 */
#include "oru/src/audio/apm.h"

#include <utility>

#include "varn/base/src/log.h"

namespace oru::audio {

using apm_binding::ApmHandle;
using apm_binding::ApmOptionWord;
using varn::json::JsonValue;

// Guarantees that two halves cover a block exactly, with nothing left over.
static_assert(kSamplesPerBlock == 2 * apm_binding::kFrameSamples);

Result<std::unique_ptr<ApmEffect>, AudioError> ApmEffect::create(uint32_t playback_sample_rate_hz,
                                                                 bool playback_stereo,
                                                                 ApmOptionWord word) {
  if (auto rate = check_sample_rate(playback_sample_rate_hz); !rate) {
    return varn::Fail(rate.error());
  }
  return std::make_unique<ApmEffect>(ApmHandle::create(word), playback_sample_rate_hz,
                                     playback_stereo, word);
}

ApmEffect::ApmEffect(std::unique_ptr<ApmHandle> handle, uint32_t playback_sample_rate_hz,
                     bool playback_stereo, ApmOptionWord word)
    : word_(word),
      handle_(std::move(handle)),
      playback_(playback_sample_rate_hz, playback_stereo) {}

void ApmEffect::process(BlockSlot& slot) {
  if (slot) run_halves(&ApmHandle::process_capture, *slot, "apm.capture_failed");
}

void ApmEffect::run_halves(Step step, AudioBlock& block, std::string_view event) {
  const auto samples = block.samples();
  for (size_t at = 0; at < kSamplesPerBlock; at += apm_binding::kFrameSamples) {
    // Calls the chosen member on the handle; a failure does not end the loop, so the second half
    // is still processed.
    auto processed = ((*handle_).*step)(samples.subspan(at, apm_binding::kFrameSamples));
    if (!processed) {
      varn::log::warn(event, {{"error", apm_binding::debug_name(processed.error())}});
    }
  }
}

JsonValue ApmEffect::config() const {
  return JsonValue::object({
      {"config", apm_binding::to_json(apm_binding::from_option_word(word_))},
      {"sample_rate", JsonValue::uint(playback_.sample_rate_hz())},
      {"stereo", JsonValue::boolean(playback_.stereo())},
      {"type", JsonValue::string("apm")},
  });
}

void ApmEffect::set_config(ApmOptionWord word) {
  // The word is recorded only after it is applied, so the dump follows the last word handed to the
  // module.
  handle_->set_config(word);
  word_ = word;
}

void ApmEffect::feed_playback(uint64_t delay_ms, std::span<const float> samples,
                              double beyond_float_peak, SampleGuard::Clock::time_point now) {
  // Whole seconds, then the leftover milliseconds times a million: 1500 ms gives 1 and 500000000.
  handle_->set_stream_delay(delay_ms / 1000, static_cast<uint32_t>(delay_ms % 1000) * 1'000'000);
  playback_guard_.pass(
      samples,
      [this](std::span<const float> usable) {
        // Drains every whole block this feed completes, not just one.
        while (auto block = playback_.push(usable)) {
          run_halves(&ApmHandle::process_render, *block, "apm.render_failed");
        }
      },
      now, beyond_float_peak);
}

}  // namespace oru::audio
