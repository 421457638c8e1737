// Ids of the room client's objects: connection pools, connect attempts,
// rooms and sockets all draw from one process-wide counter, so no two of
// them share an id until the 32-bit counter wraps.
#pragma once

#include <cstdint>

namespace varn::client {

// The next id: the counter's value before an atomic increment. The counter
// starts at 1 and wraps modulo 2^32.
uint32_t next_object_id();

}  // namespace varn::client
