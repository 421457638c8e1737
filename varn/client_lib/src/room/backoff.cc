#include "varn/client_lib/src/room/backoff.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace varn::client {
namespace {

constexpr std::array<double, 7> kDelaySeconds = {0, 0.1, 0.2, 0.2, 0.5, 1, 2};
constexpr uint64_t kTopLevel = kDelaySeconds.size() - 1;
// The level falls by one per whole quiet period.
constexpr float kQuietPeriodNs = 5e9f;

}  // namespace

std::chrono::nanoseconds next_reconnect_delay(BackoffState& state,
                                              std::chrono::steady_clock::time_point now,
                                              float random_unit) {
  auto quiet = std::max(now - state.last_attempt, std::chrono::steady_clock::duration::zero());
  auto quiet_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
  // Whole seconds and the nanoseconds beyond them, counted in single
  // precision; the count of periods is truncated toward zero.
  float quiet_f32 = static_cast<float>(quiet_ns / 1'000'000'000) * 1e9f +
                    static_cast<float>(quiet_ns % 1'000'000'000);
  auto steps = static_cast<uint64_t>(quiet_f32 / kQuietPeriodNs);
  uint64_t raised =
      state.level == std::numeric_limits<uint64_t>::max() ? state.level : state.level + 1;
  uint64_t index = std::min(raised, kTopLevel);
  index = index < steps ? 0 : index - steps;
  state.level = index;

  float factor = 0.9f + 0.2f * random_unit;
  auto delay = std::chrono::nanoseconds(
      static_cast<int64_t>(kDelaySeconds[index] * static_cast<double>(factor) * 1e9));
  state.last_attempt = now + delay;
  return delay;
}

}  // namespace varn::client
