// Text of 32-bit floats in representations ("KavoPosition(channel=2, x=1, ...)").
#pragma once

#include <string>

namespace kavo::py {

// The shortest decimal that reads back as the same float, never with an
// exponent, without a fractional part when integral: 1.0 -> "1", 0.5 -> "0.5",
// 1e20 -> "100000000000000000000", -0.0 -> "-0", inf, -inf, NaN.
std::string format_f32(float value);

// The same as Python writes a float literal, with ".0" on integral values:
// 0.9 -> "0.9", 100.0 -> "100.0" (defaults in text signatures).
std::string format_f32_literal(float value);

}  // namespace kavo::py
