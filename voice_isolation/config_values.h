// Parsing of the numbers in config.ini and the parameters derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "voice_isolation/model_error.h"

namespace kavo::vi {

// Decimal digits with an optional leading '+' (and '-' when `allow_sign`).
// Errors (the message): "cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".
varn::Result<int64_t, std::string> parse_config_integer(std::string_view text, bool allow_sign,
                                                        int64_t min, int64_t max);

// Usual decimal floating-point syntax ("1", "0.5", "-2e-3", "inf", "nan").
// Errors: "invalid float literal".
varn::Result<double, std::string> parse_config_decimal(std::string_view text);

// The feature normalisation's smoothing factor for a time constant:
// a = exp(-(hop_size / sr) / tau) in single precision, then rounded to the
// fewest decimal places p >= 3 that leave it below 1 (0.99005 -> 0.99).
// Errors: sr or hop_size 0, a tau that is not a positive finite number, or
// a factor that no rounding up to 9 places brings below 1 (the rounding
// would otherwise never end).
Result<float> norm_alpha_from_tau(uint32_t sr, uint32_t hop_size, float tau);

// The widths in bins of nb_erb bands on the ERB scale over the fft_size / 2
// + 1 bins, each at least min_nb_erb_freqs wide, summing to the bin count.
// Errors: sr, fft_size or nb_erb 0 (divisions by zero), or bands that
// cannot all be at least one bin wide within the bins there are.
Result<std::vector<uint32_t>> erb_band_widths(uint32_t sr, uint32_t fft_size, uint32_t nb_erb,
                                              uint32_t min_nb_erb_freqs);

}  // namespace kavo::vi
