/*
 * Runs one audio frame through feature analysis and then the three-layer model, keeping the
 * recurrent state in the network's state record between frames.
 */
#include "vad_network/network.h"

#include "vad_network/layers.h"

namespace vad_network {

namespace {

// Input layer, one step of the recurrent layer on `recurrent`, output layer.
float run_model(const Model& model, const Features& features,
                std::span<float, kHiddenSize> recurrent) {
  std::array<float, kHiddenSize> hidden;
  dense(model.input, features, hidden);
  gru(model.recurrent, hidden, recurrent);
  float probability = 0;
  dense(model.output, recurrent, std::span<float>(&probability, 1));
  return probability;
}

}  // namespace

VoiceActivityNetwork::VoiceActivityNetwork() : tables_(common_tables()) {}

float VoiceActivityNetwork::process_frame(std::span<const float, kFrameSize> frame) noexcept {
  const auto features = analyse_frame(frame, tables_, fft_, state_);
  // No features means a silent frame: the function returns 0 before the model runs, so the
  // recurrent state stays as it was.
  if (!features) return 0;
  return run_model(tables_.model, *features, state_.recurrent);
}

}  // namespace vad_network
