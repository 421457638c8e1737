/*
 * Evaluates the two layer kinds on float activations with int8 weights: dense maps inputs to
 * outputs, and gru advances a recurrent state in place by one step. Both add the bias and the
 * weighted inputs in float, then multiply the whole sum by kWeightScale before the activation.
 */
#include "vad_network/layers.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "vad_network/activation.h"

namespace vad_network {

namespace {

constexpr float kWeightScale = 1.0f / 256;

}  // namespace

void dense(const DenseLayer& layer, std::span<const float> in, std::span<float> out) {
  const size_t m = layer.num_inputs;
  const size_t n = layer.num_neurons;
  assert(in.size() == m && out.size() == n);
  for (size_t i = 0; i < n; ++i) {
    float sum = layer.bias[i];
    // The weight of input j on neuron i is at j * n + i. For example, bias 10, weight 1 and input
    // 256 give (10 + 256) / 256.
    for (size_t j = 0; j < m; ++j) sum += layer.weights[j * n + i] * in[j];
    out[i] = activate(layer.activation, kWeightScale * sum);
  }
}

void gru(const GruLayer& layer, std::span<const float> in, std::span<float> state) {
  const size_t m = layer.num_inputs;
  const size_t n = layer.num_neurons;
  const size_t stride = 3 * n;
  assert(in.size() == m && state.size() == n && n <= kMaxGruNeurons);
  // Sum of gate g of neuron i over the input and the given state.
  auto gate_sum = [&](size_t g, size_t i, auto&& state_at) {
    float sum = layer.bias[g * n + i];
    for (size_t j = 0; j < m; ++j) sum += layer.input_weights[j * stride + g * n + i] * in[j];
    for (size_t j = 0; j < n; ++j) {
      sum += layer.recurrent_weights[j * stride + g * n + i] * state_at(j);
    }
    return kWeightScale * sum;
  };
  auto old_state = [&](size_t j) { return state[j]; };
  std::array<float, kMaxGruNeurons> update;
  std::array<float, kMaxGruNeurons> reset;
  // Both gates of every neuron are computed before any candidate. The new values go to next and
  // are copied back only at the end, because each neuron's sums read the whole old state.
  for (size_t i = 0; i < n; ++i) {
    update[i] = sigmoid(gate_sum(0, i, old_state));
    reset[i] = sigmoid(gate_sum(1, i, old_state));
  }
  auto reset_state = [&](size_t j) { return state[j] * reset[j]; };
  std::array<float, kMaxGruNeurons> next;
  for (size_t i = 0; i < n; ++i) {
    const float candidate = activate(layer.activation, gate_sum(2, i, reset_state));
    next[i] = update[i] * state[i] + (1 - update[i]) * candidate;
  }
  std::copy_n(next.begin(), n, state.begin());
}

}  // namespace vad_network
