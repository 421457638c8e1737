/*
 * Builds the shared tables once: the symmetric window, the 22 by 22 DCT basis, and the model bound
 * from the built-in weights. The process aborts if the binding fails.
 */
#include "vad_network/common_tables.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "vad_network/model_data/rnnoise_weights.h"

namespace vad_network {

namespace {

CommonTables build_tables() {
  CommonTables tables;
  constexpr double pi = std::numbers::pi;
  for (size_t i = 0; i < kFrameSize; ++i) {
    const double s = std::sin(0.5 * pi * (i + 0.5) / kFrameSize);
    tables.window[i] = static_cast<float>(std::sin(0.5 * pi * s * s));
    // Only the first 480 values are computed; each one is mirrored to index 959 - i.
    tables.window[kWindowSize - 1 - i] = tables.window[i];
  }
  for (size_t j = 0; j < kNumBands; ++j) {
    for (size_t k = 0; k < kNumBands; ++k) {
      double c = std::cos((j + 0.5) * k * pi / kNumBands);
      // 0.70710677 is sqrt(1/2) and scales column 0 only.
      if (k == 0) c *= 0.70710677;
      tables.dct[j][k] = static_cast<float>(c);
    }
  }
  auto model = bind_model(kRnnoiseWeights);
  if (!model) {
    // The built-in data is fixed at build time; a mismatch is a build fault.
    std::fprintf(stderr, "vad_network: %s\n", to_string(model.error()).c_str());
    std::abort();
  }
  tables.model = *model;
  return tables;
}

}  // namespace

const CommonTables& common_tables() {
  // A function-local static, so build_tables runs once per process.
  static const CommonTables tables = build_tables();
  return tables;
}

}  // namespace vad_network
