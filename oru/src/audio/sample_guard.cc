#include "oru/src/audio/sample_guard.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "varn/base/src/log.h"

namespace oru::audio {
namespace {

constexpr float kSmallestNormal = std::numeric_limits<float>::min();

// The bit pattern of a sample's magnitude read as an int32 orders like the
// magnitude, with infinities and NaN above every finite value (IEEE 754).
int32_t magnitude_bits(float sample) {
  return static_cast<int32_t>(std::bit_cast<uint32_t>(sample) & 0x7fffffffu);
}
constexpr int32_t kLimitBits = std::bit_cast<int32_t>(kSampleLimit);
// Added to a magnitude's pattern (wrapping), this leaves the patterns of the
// denormals (1 up to the smallest normal's) as the only ones above itself:
// every other nonzero pattern wraps below 0.
constexpr uint32_t kDenormalShift = 0x80000000u - std::bit_cast<uint32_t>(kSmallestNormal);

// True when every sample is 0 or a normal float within the limit. Two
// integer compares a sample, kept as all-ones masks the way the vector
// compares make them, no early exit and no branch: the loop vectorizes and
// costs what the check for finite samples within the limit alone did.
bool all_usable(std::span<const float> samples) {
  int32_t unusable = 0;
  for (const float sample : samples) {
    const int32_t bits = magnitude_bits(sample);
    const auto shifted = static_cast<int32_t>(static_cast<uint32_t>(bits) + kDenormalShift);
    unusable |= -static_cast<int32_t>(bits > kLimitBits) |
                -static_cast<int32_t>(shifted > static_cast<int32_t>(kDenormalShift));
  }
  return unusable == 0;
}

// A finite sample as the effects get it: a denormal is 0, the rest within
// the limit.
float cleaned(float sample) {
  if (std::abs(sample) < kSmallestNormal) return 0.0f;
  return std::clamp(sample, -kSampleLimit, kSampleLimit);
}

}  // namespace

void SampleGuard::pass(std::span<const float> samples,
                       varn::FunctionRef<void(std::span<const float>)> take, Clock::time_point now,
                       double beyond_float_peak) {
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
        peak_ = std::max(peak_, static_cast<double>(std::abs(sample)));
        chunk_[i] = cleaned(sample);
      }
    }
    take(std::span<const float>(chunk_.data(), count));
    samples = samples.subspan(count);
  }
  peak_ = std::max(peak_, beyond_float_peak);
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
                     {"peak", peak_},
                     {"limited_to", static_cast<double>(kSampleLimit)},
                     {"hint", "samples are floats of about -1..1: scale int16 by 1/32768"}});
    peak_ = 0.0;
    next_peak_warning_ = now + kWarningInterval;
  }
}

}  // namespace oru::audio
