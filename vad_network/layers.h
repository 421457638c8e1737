// Evaluation of the network's layers. Every accumulated sum, bias included,
// is scaled by 1/256 before the activation (the weights are int8).
#pragma once

#include <span>

#include "vad_network/model.h"

namespace vad_network {

// out[i] = act((bias[i] + sum_j w[j * N + i] * in[j]) / 256). `in` has the
// layer's num_inputs values and `out` its num_neurons.
void dense(const DenseLayer& layer, std::span<const float> in, std::span<float> out);

// One step of the gated recurrent layer: updates `state` (num_neurons values)
// from `in` (num_inputs values). Every gate sees the state from before the
// step; the reset gate scales each state element before the candidate's
// recurrent weights. Layers of up to kMaxGruNeurons neurons.
inline constexpr size_t kMaxGruNeurons = 24;
void gru(const GruLayer& layer, std::span<const float> in, std::span<float> state);

}  // namespace vad_network
