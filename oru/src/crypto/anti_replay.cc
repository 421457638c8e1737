#include "oru/src/crypto/anti_replay.h"

#include <algorithm>
#include <cassert>

namespace oru::crypto {

ReplayWindow ReplayWindow::with_capacity(size_t capacity) {
  return ReplayWindow{std::vector<uint8_t>(capacity, 0), 0, 1};
}

ReplayVerdict check_replay(ReplayWindow& window, uint32_t counter) {
  if (counter < window.next) return ReplayVerdict::kReplayed;
  const uint64_t n = window.flags.size();
  uint64_t distance = counter - window.next;
  if (distance >= 2 * n) {
    // Far ahead (always so without flags): start over just past `counter`.
    std::fill(window.flags.begin(), window.flags.end(), 0);
    window.pos = 0;
    window.next = uint64_t{counter} + 1;
    return ReplayVerdict::kAccepted;
  }
  const auto advance = [&window, n] {
    window.flags[window.pos] = 0;
    ++window.next;
    window.pos = (window.pos + 1) % n;
  };
  if (distance >= n) {
    // Slide until `counter` is the window's last slot.
    for (uint64_t k = distance - n + 1; k > 0; --k) advance();
    distance = n - 1;
  }
  assert(distance < n);
  const size_t slot = (window.pos + distance) % n;
  const uint8_t seen = window.flags[slot];
  window.flags[slot] = 1;
  while (window.flags[window.pos] == 1) advance();
  return seen ? ReplayVerdict::kReplayed : ReplayVerdict::kAccepted;
}

}  // namespace oru::crypto
