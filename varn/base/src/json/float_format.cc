/*
 * Formats a float by taking the shortest scientific text from std::to_chars and rewriting it.
 * lay_out splits off the sign and gathers the significant digits and the exponent. It then writes
 * either plain or exponent notation, depending on where the decimal point falls relative to the
 * bounds that append_f64 and append_f32 pass in.
 */
#include "varn/base/src/json/float_format.h"

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace varn::json {
namespace {

// Lays out the shortest scientific text of to_chars ("-1.234e+33") with
// plain notation for min_k < k <= max_k.
void lay_out(std::string& out, std::string_view sci, int min_k, int max_k) {
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  assert(e != std::string_view::npos);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  if (digits == "0") {
    out += "0.0";
    return;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  // k is the place of the decimal point: "1.234e+01" gives digits 1234, exponent 1 and k = 2,
  // written as "12.34".
  const int k = exponent + 1;
  if (k > min_k && k <= max_k) {
    // The digits end at or before the point, so zeros fill up to it: "3e+02" gives n = 1, k = 3,
    // written as "300.0".
    if (n <= k) {
      out += digits;
      out.append(static_cast<size_t>(k - n), '0');
      out += ".0";
    } else if (k > 0) {
      out.append(digits, 0, static_cast<size_t>(k));
      out += '.';
      out.append(digits, static_cast<size_t>(k));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-k), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += k - 1 < 0 ? '-' : '+';
  out += std::to_string(std::abs(k - 1));
}

template <class F>
void append_float(std::string& out, F value, int min_k, int max_k) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(r.ec == std::errc{});
  lay_out(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), min_k, max_k);
}

}  // namespace

void append_f64(std::string& out, double value) {
  append_float(out, value, -5, 16);
}
void append_f32(std::string& out, float value) {
  append_float(out, value, -6, 13);
}

}  // namespace varn::json
