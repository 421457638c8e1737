// Effect ids: one process-wide generator shared by every pipeline.
#pragma once

#include <cstdint>

namespace oru::audio {

// A new effect id: non-zero, below 2^31. Ids come from one small generator
// of full period 2^31 seeded from the system's random source on first use,
// so no id repeats within a process before 2^31 draws; they carry no order.
// Safe on any thread (a mutex guards the generator).
uint32_t next_effect_id();

}  // namespace oru::audio
