// SampleGuard: the one door through which the program's samples enter the
// audio path, captured audio at the encoder and playback audio at the
// audio-processing effect.
//
// The effects and the codec are made for finite samples of about -1..1 and
// some do not survive others:
// - a NaN or infinite sample stays in filter and level states: the
//   processing module's gain controller 2 stops the process on a NaN level,
//   and its noise suppressor, high-pass filter and echo canceller (capture
//   or playback side) output silence from then on;
// - Opus turns samples of int16 size (about +-1000 and more) into silence,
//   and below that clips them;
// - denormal samples, silence to the ear, take arithmetic onto the
//   processor's slow path in every stage that does not flush them itself
//   (voice isolation does; it cost about 4 times a block before).
// So a non-finite sample counts as 0, and so does a denormal one, and the
// others are limited to +-kSampleLimit. The first and the last are warned,
// each at most once a second per guard, with what was seen since the last
// warning of its kind: the count of non-finite samples, the largest
// magnitude beyond the limit as the program gave it. Denormals are flushed
// without a word.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "oru/src/audio/block.h"
#include "varn/base/src/function_ref.h"

namespace oru::audio {

// 6 dB above full scale. Up to here a hot float signal passes untouched;
// Opus soft-clips it above full scale, and the processing module clamps it
// at full scale. Samples beyond are almost surely int16 values (raw ones
// reach 32767): limited here they come out clipped instead of silent.
inline constexpr float kSampleLimit = 2.0f;

class SampleGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWarningInterval = std::chrono::seconds(1);

  // `input` names the input in warnings ("capture", "playback"); a static
  // text.
  explicit SampleGuard(std::string_view input) : input_(input) {}

  // Hands `samples` on to `take`, cleaned as described above: as they are
  // when every one is 0 or a normal float within the limit, else in cleaned
  // chunks of at most kSamplesPerBlock (an even count, so stereo frames stay
  // whole) copied into the guard. Then warns, when due at `now`. Allocates
  // nothing unless it warns.
  //
  // A number beyond the float range has no float of its own: whoever
  // converts the program's numbers holds it as the largest float of its sign
  // and passes the largest such magnitude given as `beyond_float_peak`, so
  // that the warning shows the number the program gave.
  void pass(std::span<const float> samples, varn::FunctionRef<void(std::span<const float>)> take,
            Clock::time_point now, double beyond_float_peak = 0.0);

 private:
  void warn_when_due(Clock::time_point now);

  std::string_view input_;
  std::array<float, kSamplesPerBlock> chunk_{};
  uint64_t non_finite_ = 0;  // since the last warning of them
  double peak_ = 0.0;        // largest magnitude beyond the limit since its last warning
  Clock::time_point next_non_finite_warning_ = Clock::time_point::min();
  Clock::time_point next_peak_warning_ = Clock::time_point::min();
};

}  // namespace oru::audio
