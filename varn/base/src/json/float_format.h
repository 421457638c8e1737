// Decimal text of floating-point numbers in the layout of the JSON texts
// this system writes.
//
// The digits are the shortest that read back as the same value (of the
// value's own width: a float32 0.1 is "0.1", not its float64 widening).
// With those n digits d and the decimal point at place k (value = 0.d x
// 10^k), plain notation is used when -5 < k <= 16 for float64 and -6 < k <=
// 13 for float32: "300.0", "12.34", "0.001234". Otherwise exponent notation:
// "1e+16", "1.234e+33", "1e-7". Zero is "0.0", negative zero "-0.0".
#pragma once

#include <string>

namespace varn::json {

// Appends the text of a finite value; NaN and infinities are the caller's
// to handle (the JSON writers write null for them).
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

inline std::string format_f64(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}
inline std::string format_f32(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

}  // namespace varn::json
