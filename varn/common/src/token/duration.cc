/*
 * Implements subtraction, clock reading and text output for SignedDuration. Subtraction and clock
 * reading both floor to whole seconds, and text output turns negative values back into a sign and
 * a magnitude.
 */
#include "varn/common/src/token/duration.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace varn::token {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

SignedDuration operator-(SignedDuration a, SignedDuration b) {
  // 128-bit nanoseconds hold the difference of any two int64 second counts, times 1e9, without
  // overflow.
  __int128 nanos =
      (static_cast<__int128>(a.seconds) - b.seconds) * kNanosPerSecond + (a.nanos - b.nanos);
  constexpr __int128 kMin =
      static_cast<__int128>(std::numeric_limits<int64_t>::min()) * kNanosPerSecond;
  constexpr __int128 kMax =
      static_cast<__int128>(std::numeric_limits<int64_t>::max()) * kNanosPerSecond +
      (kNanosPerSecond - 1);
  // Results beyond the int64 second range clamp to the nearest end; for example, kMin - 1 s stays
  // {kMin, 0}.
  if (nanos < kMin) return {std::numeric_limits<int64_t>::min(), 0};
  if (nanos > kMax) return {std::numeric_limits<int64_t>::max(), kNanosPerSecond - 1};
  __int128 seconds = nanos / kNanosPerSecond;
  __int128 rest = nanos % kNanosPerSecond;
  // Example: {0, 0} - {1, 5e8} gives -1.5e9 ns, which truncates to -1 s and -5e8 ns and then
  // becomes {-2, 5e8}.
  if (rest < 0) {  // floor, so that nanos stay non-negative
    rest += kNanosPerSecond;
    seconds -= 1;
  }
  return {static_cast<int64_t>(seconds), static_cast<int32_t>(rest)};
}

SignedDuration system_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  int64_t seconds = nanos / kNanosPerSecond;
  int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {  // a clock set before 1970
    rest += kNanosPerSecond;
    seconds -= 1;
  }
  return {seconds, static_cast<int32_t>(rest)};
}

std::string to_string(SignedDuration duration) {
  if (duration == SignedDuration{}) return "P0D";
  bool negative = duration.seconds < 0;
  // Magnitude, computed unsigned so that the most negative value has one too.
  uint64_t seconds = static_cast<uint64_t>(duration.seconds);
  uint32_t nanos = static_cast<uint32_t>(duration.nanos);
  if (negative) {
    // Unsigned negation turns the int64 minimum into 2^63. A fraction then borrows a second: {-2,
    // 5e8} gives 1 s and 5e8 ns, printed as -PT1.5S.
    seconds = 0 - seconds;
    if (nanos != 0) {
      seconds -= 1;
      nanos = kNanosPerSecond - nanos;
    }
  }
  char text[48];
  int n = std::snprintf(text, sizeof text, "%sPT%llu", negative ? "-" : "",
                        static_cast<unsigned long long>(seconds));
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09u", nanos);
    // %09u fills ten characters and trailing zeros are cut, so 120000000 gives .12. Since nanos is
    // non-zero, the loop always stops before the dot.
    int end = 10;
    while (fraction[end - 1] == '0') --end;
    fraction[end] = '\0';
    n += std::snprintf(text + n, sizeof text - n, "%s", fraction);
  }
  std::snprintf(text + n, sizeof text - n, "S");
  return text;
}

}  // namespace varn::token
