// The float layout against an independent Python reference, over random
// float32 and float64 values of every magnitude.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "varn/base/src/json/float_format.h"
#include "varn/base/src/testing/python_oracle.h"

namespace varn::json {
namespace {

TEST(FloatFormatOracle, MatchesPythonReferenceOnRandomValues) {
  constexpr int kEach = 10000;
  const std::string path = testing::scratch_path("float_layout");
  std::mt19937_64 rng(20260101);
  {
    std::ofstream out(path);
    char hex[24];
    int f32_count = 0;
    while (f32_count < kEach) {
      const auto bits = static_cast<uint32_t>(rng());
      const float f = std::bit_cast<float>(bits);
      if (!std::isfinite(f)) continue;
      std::snprintf(hex, sizeof hex, "%08x", bits);
      out << "f32 " << hex << " " << format_f32(f) << "\n";
      ++f32_count;
    }
    int f64_count = 0;
    while (f64_count < kEach) {
      // Random bits cover exponents evenly; every third value is drawn near
      // the plain/exponent boundaries instead.
      uint64_t bits = rng();
      if (f64_count % 3 == 0) {
        const double mag = std::pow(10.0, static_cast<int>(rng() % 30) - 8);
        bits = std::bit_cast<uint64_t>(mag * (1 + static_cast<double>(rng() % 1000) / 1000));
      }
      const double d = std::bit_cast<double>(bits);
      if (!std::isfinite(d)) continue;
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
      out << "f64 " << hex << " " << format_f64(d) << "\n";
      ++f64_count;
    }
  }
  auto run =
      testing::run_python_oracle("varn/base/src/json/testing/float_layout_oracle.py", {path});
  std::remove(path.c_str());
  if (!run) GTEST_SKIP() << "no .venv/bin/python";
  EXPECT_EQ(run->exit_status, 0) << run->output;
}

}  // namespace
}  // namespace varn::json
