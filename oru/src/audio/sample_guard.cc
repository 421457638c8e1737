#include "oru/src/audio/sample_guard.h"

#include <algorithm>
#include <cmath>

#include "varn/base/src/log.h"

namespace oru::audio {
namespace {

// True when every sample is finite and within the limit; NaN fails both
// comparisons. No early exit and no branch, so the loop vectorizes.
bool all_usable(std::span<const float> samples) {
  int usable = 1;
  for (const float sample : samples) {
    usable &= static_cast<int>(sample <= kSampleLimit) & static_cast<int>(sample >= -kSampleLimit);
  }
  return usable != 0;
}

}  // namespace

void SampleGuard::pass(std::span<const float> samples,
                       varn::FunctionRef<void(std::span<const float>)> take,
                       Clock::time_point now) {
  if (all_usable(samples)) {
    take(samples);
    return;
  }
  while (!samples.empty()) {
    const size_t count = std::min(samples.size(), chunk_.size());
    for (size_t i = 0; i < count; ++i) {
      const float sample = samples[i];
      if (!std::isfinite(sample)) {
        chunk_[i] = 0.0f;
        ++non_finite_;
      } else {
        peak_ = std::max(peak_, std::abs(sample));
        chunk_[i] = std::clamp(sample, -kSampleLimit, kSampleLimit);
      }
    }
    take(std::span<const float>(chunk_.data(), count));
    samples = samples.subspan(count);
  }
  warn_when_due(now);
}

void SampleGuard::warn_when_due(Clock::time_point now) {
  if (non_finite_ > 0 && now >= next_non_finite_warning_) {
    varn::log::warn("audio.non_finite_samples",
                    {{"input", input_}, {"count", non_finite_}, {"counted_as", "0"}});
    non_finite_ = 0;
    next_non_finite_warning_ = now + kWarningInterval;
  }
  if (peak_ > kSampleLimit && now >= next_peak_warning_) {
    varn::log::warn("audio.samples_out_of_range",
                    {{"input", input_},
                     {"peak", static_cast<double>(peak_)},
                     {"limited_to", static_cast<double>(kSampleLimit)},
                     {"hint", "samples are floats of about -1..1: scale int16 by 1/32768"}});
    peak_ = 0.0f;
    next_peak_warning_ = now + kWarningInterval;
  }
}

}  // namespace oru::audio
