// Read-only tables every network shares: built once per process, on first
// use, and never freed.
#pragma once

#include <array>

#include "vad_network/constants.h"
#include "vad_network/model.h"

namespace vad_network {

struct CommonTables {
  // Analysis window: sin(pi/2 * sin^2(pi/2 * (i + 0.5) / 480)), symmetric.
  std::array<float, kWindowSize> window;
  // DCT-II basis, dct[j][k] = cos((j + 0.5) * k * pi / 22), column 0 scaled
  // by sqrt(1/2) so that with the factor sqrt(2/22) the transform is
  // orthonormal.
  std::array<std::array<float, kNumBands>, kNumBands> dct;
  // The built-in trained model.
  Model model;
};

// The shared tables; safe to call from several threads at once.
const CommonTables& common_tables();

}  // namespace vad_network
