// Counts the calls of the global operator new in the program that links
// alloc_counter.cc, to show that a steady audio path allocates nothing.
#pragma once

#include <cstddef>

namespace oru::audio::testing {

// Calls of operator new (all forms) since the program started.
size_t allocation_count();

}  // namespace oru::audio::testing
