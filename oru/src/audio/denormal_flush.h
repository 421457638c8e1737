// ScopedDenormalFlush: while it lives, the calling thread's floating-point
// unit treats denormal floats as zero, as inputs and as results; its
// destructor restores the mode the thread had.
//
// Some DSP decays into denormals on faint input that is itself normal: a
// signal of 1e-36 has powers of 1e-72, and the recursive states of filters
// and networks shrink towards zero. Each operation on a denormal takes the
// processor's slow path (about 10x on x86 and Arm), so a block of faint
// input can cost several times one of speech. Flushing changes what such
// values are only by less than the smallest normal float (about 1.2e-38),
// far below any sample's meaning. The mode belongs to the thread, which
// belongs to the program: it is set only around the DSP and put back.
#pragma once

#include <cstdint>

namespace oru::audio {

class ScopedDenormalFlush {
 public:
  ScopedDenormalFlush();
  ~ScopedDenormalFlush();
  ScopedDenormalFlush(const ScopedDenormalFlush&) = delete;
  ScopedDenormalFlush& operator=(const ScopedDenormalFlush&) = delete;

 private:
  uint64_t saved_mode_;  // the control register as it was (MXCSR or FPCR)
};

}  // namespace oru::audio
