// Activation functions of the network's layers. All of them map NaN to a
// finite value, so a non-finite feature never reaches the recurrent state.
#pragma once

#include "vad_network/model.h"

namespace vad_network {

// tanh by interpolation in a table of tanh(0.04 i), i = 0..200, rounded to
// six decimals; 1 for x >= 8 or NaN, -1 for x <= -8.
float tansig(float x);

// 0.5 + 0.5 * tansig(0.5 * x); 1 for NaN.
float sigmoid(float x);

// max(x, 0); 0 for NaN.
float relu(float x);

float activate(Activation activation, float x);

}  // namespace vad_network
