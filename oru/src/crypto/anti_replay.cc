/*
 * Records which counters a window has accepted, and merges two windows. The flags form a ring: pos
 * is the slot of next, and advance clears that slot for reuse as counter next + n - 1.
 * check_replay slides or restarts the window to fit a counter ahead of it, marks the counter's
 * slot, then advances past accepted counters at the front. take_furthest brings into up to from's
 * next and adds from's accepted flags.
 */
#include "oru/src/crypto/anti_replay.h"

#include <algorithm>
#include <cassert>

namespace oru::crypto {
namespace {

void advance(ReplayWindow& window) {
  const size_t n = window.flags.size();
  window.flags[window.pos] = 0;
  ++window.next;
  window.pos = (window.pos + 1) % n;
}

// Whether `window` has accepted `counter`, which lies at or past its `next`.
bool accepted_ahead(const ReplayWindow& window, uint64_t counter) {
  const uint64_t n = window.flags.size();
  const uint64_t distance = counter - window.next;
  return distance < n && window.flags[(window.pos + distance) % n] == 1;
}

}  // namespace

ReplayWindow ReplayWindow::with_capacity(size_t capacity) {
  return ReplayWindow{std::vector<uint8_t>(capacity, 0), 0, 1};
}

ReplayVerdict check_replay(ReplayWindow& window, uint32_t counter) {
  if (counter < window.next) return ReplayVerdict::kReplayed;
  const uint64_t n = window.flags.size();
  uint64_t distance = counter - window.next;
  // With n = 0, every counter at or past next lands here, so next becomes counter + 1 and only
  // larger counters pass later.
  if (distance >= 2 * n) {
    // Far ahead (always so without flags): start over just past `counter`.
    std::fill(window.flags.begin(), window.flags.end(), 0);
    window.pos = 0;
    window.next = uint64_t{counter} + 1;
    return ReplayVerdict::kAccepted;
  }
  // Example, n = 32, next = 10, counter 50: distance 40, nine advances leave next = 19 and 50 at
  // distance 31.
  if (distance >= n) {
    // Slide until `counter` is the window's last slot.
    for (uint64_t k = distance - n + 1; k > 0; --k) advance(window);
    distance = n - 1;
  }
  assert(distance < n);
  const size_t slot = (window.pos + distance) % n;
  const uint8_t seen = window.flags[slot];
  window.flags[slot] = 1;
  while (window.flags[window.pos] == 1) advance(window);
  return seen ? ReplayVerdict::kReplayed : ReplayVerdict::kAccepted;
}

void take_furthest(ReplayWindow& into, const ReplayWindow& from) {
  assert(into.flags.size() == from.flags.size());
  const uint64_t n = into.flags.size();
  if (from.next > into.next) {
    if (from.next - into.next >= n) {
      std::fill(into.flags.begin(), into.flags.end(), 0);
      into.pos = 0;
      into.next = from.next;
    } else {
      while (into.next < from.next) advance(into);
    }
  }
  for (uint64_t k = 0; k < n; ++k) {
    if (accepted_ahead(from, into.next + k)) into.flags[(into.pos + k) % n] = 1;
  }
  while (n > 0 && into.flags[into.pos] == 1) advance(into);
}

}  // namespace oru::crypto
