// Signed durations and times since the Unix epoch, with nanosecond precision.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace varn::token {

// seconds + nanos / 1e9, with nanos always in [0, 1e9): -1.5 s is {-2, 500000000}.
// So ordering by seconds first and nanoseconds second is ordering by value.
struct SignedDuration {
  int64_t seconds = 0;
  int32_t nanos = 0;

  static constexpr SignedDuration from_seconds(int64_t seconds) { return {seconds, 0}; }
  auto operator<=>(const SignedDuration&) const = default;
};

// a - b, saturating at the range of SignedDuration.
SignedDuration operator-(SignedDuration a, SignedDuration b);

// The current UTC time as the duration since 1970-01-01T00:00:00Z.
SignedDuration system_now();

// ISO 8601 form: "P0D" for zero, else an optional "-", "PT", the whole seconds,
// the fraction without trailing zeros (if any) and "S": "PT5S", "-PT1.5S".
std::string to_string(SignedDuration duration);

}  // namespace varn::token
