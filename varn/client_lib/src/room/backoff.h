// The delay before each connect attempt of a room.
//
// Delays come from a table at a level that rises by one per attempt and
// falls by one for every whole 5 seconds since the previous attempt began,
// scaled by a random factor between 0.9 and 1.1. Attempts that fail quickly
// wait about 0, 0.1, 0.2, 0.2, 0.5, 1 and then 2 s; a connection that
// stayed up for 30 s or more is retried at once after its loss.
#pragma once

#include <chrono>

#include "varn/client_lib/src/room/room_shared.h"

namespace varn::client {

// Returns the delay before the next attempt and moves `state` on: its level
// to the table index used and its last attempt to `now` plus the delay.
// `random_unit` is a uniform draw in [0, 1].
std::chrono::nanoseconds next_reconnect_delay(BackoffState& state,
                                              std::chrono::steady_clock::time_point now,
                                              float random_unit);

}  // namespace varn::client
