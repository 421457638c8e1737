#include "oru/src/audio/denormal_flush.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace oru::audio {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// MXCSR: flush denormal results to zero (FTZ) and read denormal inputs as
// zero (DAZ), for SSE and AVX arithmetic.
constexpr uint64_t kFlushBits = 0x8000 | 0x0040;
uint64_t read_mode() {
  return _mm_getcsr();
}
void write_mode(uint64_t mode) {
  _mm_setcsr(static_cast<unsigned int>(mode));
}
#elif defined(__aarch64__)
// FPCR.FZ (bit 24): denormal inputs and results of single and double
// precision arithmetic are zero, NEON included.
constexpr uint64_t kFlushBits = uint64_t{1} << 24;
uint64_t read_mode() {
  uint64_t mode;
  asm volatile("mrs %0, fpcr" : "=r"(mode));
  return mode;
}
void write_mode(uint64_t mode) {
  asm volatile("msr fpcr, %0" : : "r"(mode));
}
#else
// Elsewhere the mode is left alone: faint input only costs more there.
constexpr uint64_t kFlushBits = 0;
uint64_t read_mode() {
  return 0;
}
void write_mode(uint64_t) {}
#endif

}  // namespace

ScopedDenormalFlush::ScopedDenormalFlush() : saved_mode_(read_mode()) {
  if ((saved_mode_ & kFlushBits) != kFlushBits) write_mode(saved_mode_ | kFlushBits);
}

ScopedDenormalFlush::~ScopedDenormalFlush() {
  if ((saved_mode_ & kFlushBits) != kFlushBits) write_mode(saved_mode_);
}

}  // namespace oru::audio
