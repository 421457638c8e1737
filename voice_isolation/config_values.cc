/*
 * Turns config text into numbers with fixed error messages, and derives two model parameters from
 * config values: a smoothing factor from a time constant, and ERB band widths over the FFT bins.
 * Integers are parsed digit by digit with their own overflow and range checks. Decimals go through
 * std::from_chars, which must consume the whole text.
 */
#include "voice_isolation/config_values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kavo::vi {

varn::Result<int64_t, std::string> parse_config_integer(std::string_view text, bool allow_sign,
                                                        int64_t min, int64_t max) {
  bool negative = false;
  // '+' is always accepted. Without allow_sign, a '-' stays in the text and fails as an invalid
  // digit.
  if (!text.empty() && (text[0] == '+' || (allow_sign && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return varn::Fail(std::string("cannot parse integer from empty string"));
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return varn::Fail(std::string("invalid digit found in string"));
    int digit = c - '0';
    // The test holds exactly when value * 10 + digit would exceed INT64_MAX, so accumulation never
    // overflows. "99999999999999999999" fails here rather than at the range check.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return varn::Fail(std::string(negative ? "number too small to fit in target type"
                                             : "number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  // The range is checked after the sign is applied. With max UINT32_MAX, "4294967296" parses and
  // is then refused as too large.
  if (negative) value = -value;
  if (value > max) return varn::Fail(std::string("number too large to fit in target type"));
  if (value < min) return varn::Fail(std::string("number too small to fit in target type"));
  return value;
}

varn::Result<double, std::string> parse_config_decimal(std::string_view text) {
  // std::from_chars does not accept a leading '+', so it is removed here. A lone "+" then fails as
  // empty text.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial parse is rejected: "1,5" stops at ','.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return varn::Fail(std::string("invalid float literal"));
  }
  return value;
}

Result<float> norm_alpha_from_tau(uint32_t sr, uint32_t hop_size, float tau) {
  if (sr == 0 || hop_size == 0) return model_fail("sr and hop_size must not be 0");
  // Written as !(tau > 0) so that NaN, for which every comparison is false, is rejected too.
  if (!(tau > 0.0f) || !std::isfinite(tau)) {
    return model_fail("norm_tau must be a positive number, not " + std::to_string(tau));
  }
  // sr 48000 and hop_size 480 give 0.01 s per hop. With tau 1, a = exp(-0.01) = 0.99005, and p = 3
  // gives round(990.05) / 1000 = 0.99.
  const float a = std::exp(-(static_cast<float>(hop_size) / static_cast<float>(sr)) / tau);
  // Past 9 places a single-precision factor just under 1 rounds to 1 at
  // every precision, so the search stops there.
  for (int p = 3; p <= 9; ++p) {
    const float scale = std::pow(10.0f, static_cast<float>(p));
    const float r = std::round(a * scale) / scale;
    if (r < 1.0f) return r;
  }
  return model_fail("norm_tau " + std::to_string(tau) + " gives a smoothing factor of 1");
}

Result<std::vector<uint32_t>> erb_band_widths(uint32_t sr, uint32_t fft_size, uint32_t nb_erb,
                                              uint32_t min_nb_erb_freqs) {
  if (sr == 0 || fft_size == 0 || nb_erb == 0) {
    return model_fail("sr, fft_size and nb_erb must not be 0");
  }
  // For example, fft_size 960 gives 481 bins.
  const int64_t n_freqs = fft_size / 2 + 1;
  // Each band needs at least max(min_nb_erb_freqs, 1) bins, so 300 bands of 2 bins (600) cannot
  // fit in 481.
  if (int64_t{nb_erb} * std::max<int64_t>(min_nb_erb_freqs, 1) > n_freqs) {
    return model_fail(std::to_string(nb_erb) + " ERB bands of at least " +
                      std::to_string(min_nb_erb_freqs) + " bins do not fit in " +
                      std::to_string(n_freqs) + " bins");
  }
  // Places nb_erb edges evenly on the ERB scale up to half the sample rate. Each edge is converted
  // back to Hz, then rounded to a bin index, with bins freq_width Hz apart (50 Hz for 48000 /
  // 960).
  const float erb_high = 9.265f * std::log(1.0f + static_cast<float>(sr / 2) / 228.84552f);
  const float step = erb_high / static_cast<float>(nb_erb);
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  std::vector<int64_t> widths;
  int64_t prev = 0, over = 0;
  for (uint32_t i = 1; i <= nb_erb; ++i) {
    const float f = (std::exp(static_cast<float>(i) * step / 9.265f) - 1.0f) * 228.84552f;
    const int64_t fb = static_cast<int64_t>(std::round(f / freq_width));
    // over is the number of bins the previous band borrowed by being widened. If a band would get
    // 0 bins with a minimum of 2, it takes 2 and the next band gives up 2.
    const int64_t n = fb - prev - over;
    if (n < static_cast<int64_t>(min_nb_erb_freqs)) {
      over = min_nb_erb_freqs - n;
      widths.push_back(min_nb_erb_freqs);
    } else {
      over = 0;
      widths.push_back(n);
    }
    prev = fb;
  }
  widths.back() += 1;
  int64_t sum = 0;
  for (int64_t w : widths) sum += w;
  // The last band absorbs any remaining difference, so the widths always sum to n_freqs.
  widths.back() += n_freqs - sum;
  std::vector<uint32_t> out;
  for (int64_t w : widths) {
    // A negative difference can leave the last band below one bin, which is refused.
    if (w < 1)
      return model_fail("the ERB bands do not fit in " + std::to_string(n_freqs) + " bins");
    out.push_back(static_cast<uint32_t>(w));
  }
  return out;
}

}  // namespace kavo::vi
