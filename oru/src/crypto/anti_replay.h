// The receiver's replay window of one purpose of one peer key.
//
// A window of capacity n remembers which of the n counters from `next` on
// have been accepted, so datagrams may arrive out of order (n = 32) while
// user data and messages (n = 0) need strictly increasing counters and may
// skip values. A counter that slides out of the window without having
// arrived is lost: it is later rejected like a replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oru::crypto {

struct ReplayWindow {
  // flags[(pos + k) % n] is 1 when counter next + k has been accepted.
  std::vector<uint8_t> flags;
  size_t pos = 0;
  // Lowest counter not yet accepted. 64 bits wide so that accepting the
  // last counter, 2^32 - 1, closes the window for good instead of wrapping
  // to 0 and letting every earlier counter in again.
  uint64_t next = 1;

  // A new window: no flags set, next expected counter 1.
  static ReplayWindow with_capacity(size_t capacity);
};

enum class ReplayVerdict : uint8_t { kAccepted, kReplayed };

// Accepts `counter` once and records it, or finds it replayed (below the
// window, or already accepted) and leaves the window unchanged. Call only
// for payloads whose tag has verified.
ReplayVerdict check_replay(ReplayWindow& window, uint32_t counter);

// Makes `into` refuse every counter that either window refuses: the one
// that reaches further decides `next`, and a counter at or past it counts
// as accepted when either window accepted it. Both windows have the same
// capacity.
void take_furthest(ReplayWindow& into, const ReplayWindow& from);

}  // namespace oru::crypto
