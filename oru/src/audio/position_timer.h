// When an encoder re-sends its positions without a change: with an interval
// configured, the first update is due as soon as time has moved past the
// encoder's creation, then one per interval, caught up at most once (after
// a long pause one update goes out and the next is due an interval later).
//
// All arithmetic saturates: an interval of any u64 number of milliseconds
// means "once, then practically never", not an overflow.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace oru::audio {

class PositionTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // `interval_ms` 0 turns periodic updates off. `now` is the creation instant.
  PositionTimer(uint64_t interval_ms, Clock::time_point now);

  bool periodic() const { return deadline_.has_value(); }

  // True when an update is due at `now`, that is, the deadline is strictly
  // earlier; the next deadline is then one interval later, or one interval
  // after `now` if that is still earlier. Always false when not periodic.
  bool due(Clock::time_point now);

 private:
  std::optional<Clock::time_point> deadline_;
  Clock::duration interval_{};
};

}  // namespace oru::audio
