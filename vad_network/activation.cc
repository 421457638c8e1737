/*
 * Computes the layer activations. tanh is taken from a 201-entry table of tanh(0.04 i) plus a
 * first-order correction, sigmoid is derived from that tanh, and relu clamps at 0; activate
 * dispatches on the layer's Activation.
 */
#include "vad_network/activation.h"

#include <array>
#include <cassert>
#include <cmath>

namespace vad_network {

namespace {

constexpr int kTansigSize = 201;

// Built once, on first use, by the thread-safe initialisation of a local
// static.
const std::array<float, kTansigSize>& tansig_table() {
  static const std::array<float, kTansigSize> table = [] {
    std::array<float, kTansigSize> t{};
    for (int i = 0; i < kTansigSize; ++i) {
      t[i] = static_cast<float>(std::round(std::tanh(0.04 * i) * 1e6) / 1e6);
    }
    return t;
  }();
  return table;
}

}  // namespace

float tansig(float x) {
  // The negated tests catch NaN: NaN < 8 is false, so NaN returns 1.
  if (!(x < 8)) return 1;
  if (!(x > -8)) return -1;
  const float sign = x < 0 ? -1.0f : 1.0f;
  const float a = std::fabs(x);
  // Nearest table index, 0..200 since |x| < 8. Example: x = 1.03 gives i = floor(26.25) = 26 and d
  // = -0.01.
  const int i = static_cast<int>(std::floor(0.5f + 25 * a));
  const float d = a - 0.04f * i;
  const float y = tansig_table()[i];
  return sign * (y + d * (1 - y * y) * (1 - y * d));
}

float sigmoid(float x) {
  return 0.5f + 0.5f * tansig(0.5f * x);
}

float relu(float x) {
  return x > 0 ? x : 0;
}

float activate(Activation activation, float x) {
  switch (activation) {
    case Activation::kTanh:
      return tansig(x);
    case Activation::kSigmoid:
      return sigmoid(x);
    case Activation::kRelu:
      return relu(x);
  }
  assert(false && "unknown activation");
  return 0;
}

}  // namespace vad_network
