// The network's layers as views of int8 weight data, bound once by shape.
#pragma once

#include <cstdint>
#include <span>

#include "vad_network/vad_network_error.h"
#include "varn/base/src/result.h"

namespace vad_network {

enum class Activation : uint8_t { kTanh = 0, kSigmoid = 1, kRelu = 2 };

// Fully connected layer: the weight of input j on neuron i is at
// j * num_neurons + i.
struct DenseLayer {
  std::span<const int8_t> bias;     // num_neurons
  std::span<const int8_t> weights;  // num_inputs * num_neurons
  size_t num_inputs = 0;
  size_t num_neurons = 0;
  Activation activation = Activation::kTanh;
};

// Gated recurrent layer with gates g = 0 update, 1 reset, 2 candidate: gate g
// of neuron i has its bias at g * N + i and its weight for input (or state
// element) j at j * 3N + g * N + i.
struct GruLayer {
  std::span<const int8_t> bias;               // 3 * num_neurons
  std::span<const int8_t> input_weights;      // num_inputs * 3 * num_neurons
  std::span<const int8_t> recurrent_weights;  // num_neurons * 3 * num_neurons
  size_t num_inputs = 0;
  size_t num_neurons = 0;
  Activation activation = Activation::kRelu;
};

// 42 features -> dense tanh (24) -> gated ReLU (24) -> dense sigmoid (1).
struct Model {
  DenseLayer input;
  GruLayer recurrent;
  DenseLayer output;
};

// Binds the layers to `data`, which must hold exactly, in this order: the
// input layer's weights (1008) and biases (24), the recurrent layer's input
// weights (1728), recurrent weights (1728) and biases (72), and the output
// layer's weights (24) and bias (1). The model borrows `data`. Fails with
// VadNetworkError when `data` has any other size.
varn::Result<Model, VadNetworkError> bind_model(std::span<const int8_t> data);

}  // namespace vad_network
