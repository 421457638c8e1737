/*
 * Turns a millisecond interval into a clock duration and decides when periodic position updates
 * are due, saturating every sum at the clock's limits.
 */
#include "oru/src/audio/position_timer.h"

namespace oru::audio {
namespace {

using Clock = PositionTimer::Clock;

Clock::duration interval_of(uint64_t interval_ms) {
  using std::chrono::milliseconds;
  // This is the largest whole number of milliseconds the clock's duration can hold.
  constexpr auto kMaxMs = static_cast<uint64_t>(
      std::chrono::duration_cast<milliseconds>(Clock::duration::max()).count());
  // Any count at or above that limit maps to the maximum, so UINT64_MAX never wraps when cast to
  // the signed rep.
  if (interval_ms >= kMaxMs) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(
      milliseconds(static_cast<milliseconds::rep>(interval_ms)));
}

// `at` + `interval`, or the latest representable instant.
Clock::time_point later(Clock::time_point at, Clock::duration interval) {
  // The check runs before the addition, so the sum is never formed when it would overflow.
  if (at > Clock::time_point::max() - interval) return Clock::time_point::max();
  return at + interval;
}

}  // namespace

PositionTimer::PositionTimer(uint64_t interval_ms, Clock::time_point now) {
  // With interval 0, deadline_ stays empty, so periodic() is false and due() never fires.
  if (interval_ms == 0) return;
  interval_ = interval_of(interval_ms);
  // The deadline starts at creation, so the first update is due as soon as time is strictly past
  // it.
  deadline_ = now;
}

bool PositionTimer::due(Clock::time_point now) {
  if (!deadline_ || !(*deadline_ < now)) return false;
  *deadline_ = later(*deadline_, interval_);
  // Catch-up happens once: with a 1 s interval, a 2 s deadline and now at 10 s, 3 s is still past,
  // so the next deadline is 11 s.
  if (*deadline_ < now) *deadline_ = later(now, interval_);
  return true;
}

}  // namespace oru::audio
