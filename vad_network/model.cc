/*
 * Checks that a byte span has the exact size of the fixed network, then slices it without copying
 * into the three layers' weight and bias views, in a fixed order.
 */
#include "vad_network/model.h"

#include <cassert>

#include "vad_network/constants.h"

namespace vad_network {

namespace {

// With 42 features and 24 neurons this totals 4585 bytes.
constexpr size_t kModelBytes = kNumFeatures * kHiddenSize + kHiddenSize +
                               2 * kHiddenSize * 3 * kHiddenSize + 3 * kHiddenSize + kHiddenSize +
                               1;

}  // namespace

varn::Result<Model, VadNetworkError> bind_model(std::span<const int8_t> data) {
  if (data.size() != kModelBytes) {
    return varn::Fail(VadNetworkError{kModelBytes, data.size()});
  }
  size_t used = 0;
  // Hands out consecutive slices. The size check above keeps every subspan in range, and the order
  // of the take calls defines the data layout.
  auto take = [&](size_t count) {
    const auto slice = data.subspan(used, count);
    used += count;
    return slice;
  };
  Model model;
  model.input.num_inputs = kNumFeatures;
  model.input.num_neurons = kHiddenSize;
  model.input.activation = Activation::kTanh;
  model.input.weights = take(kNumFeatures * kHiddenSize);
  model.input.bias = take(kHiddenSize);
  model.recurrent.num_inputs = kHiddenSize;
  model.recurrent.num_neurons = kHiddenSize;
  model.recurrent.activation = Activation::kRelu;
  model.recurrent.input_weights = take(kHiddenSize * 3 * kHiddenSize);
  model.recurrent.recurrent_weights = take(kHiddenSize * 3 * kHiddenSize);
  model.recurrent.bias = take(3 * kHiddenSize);
  model.output.num_inputs = kHiddenSize;
  model.output.num_neurons = 1;
  model.output.activation = Activation::kSigmoid;
  model.output.weights = take(kHiddenSize);
  model.output.bias = take(1);
  assert(used == kModelBytes);
  return model;
}

}  // namespace vad_network
