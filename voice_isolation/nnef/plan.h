// A runnable plan of a typed network and the run state it works on.
//
// The plan is immutable once prepared and shared by every copy of a
// network; all that changes from call to call (the tensors of one frame,
// the delay lines, the GRU hidden states) lives in a RunState, which a plan
// creates and any number of which may run the same plan side by side. A
// call never allocates: the state holds every buffer at its final size.
//
//   auto plan = Plan::prepare(std::move(typed_model));
//   RunState state = (*plan)->new_state();
//   std::ranges::copy(frame, state.input(0).begin());
//   (*plan)->run(state);
//   use(state.output(0));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "voice_isolation/nnef/nnef_error.h"
#include "voice_isolation/nnef/typed_model.h"

namespace kavo::nnef {

class Plan;

// Where a prepared operation finds an operand: a weight of the plan or a
// place in the state's frame buffer.
struct Operand {
  int weight = -1;  // index into the plan's weights, -1 for the frame buffer, kAbsent
  size_t offset = 0;
};
inline constexpr int kAbsent = -2;  // an optional operand (a bias) not given

struct PlanStep {
  OpKind kind;
  Operand in[4];
  size_t out = 0;     // offset in the frame buffer
  size_t memory = 0;  // offset in the streaming memory (delay, GRU)
  // Extents the kernel needs, by kind (see plan.cc).
  std::vector<int64_t> dims;
};

class RunState {
 public:
  // The buffers of the plan's inputs and outputs for the next / last call.
  std::span<float> input(size_t index);
  std::span<const float> output(size_t index) const;

 private:
  friend class Plan;
  struct Port {
    size_t offset;
    size_t size;
  };
  std::vector<float> tensors_;  // one frame's tensors
  std::vector<float> memory_;   // delay lines and hidden states, zero at start
  std::vector<Port> inputs_;
  std::vector<Port> outputs_;
};

class Plan {
 public:
  // The preparation pass: lays the weights out for the kernels (GRU and
  // matrix weights transposed so that products stream through memory),
  // places every tensor of a frame in one buffer (reshapes become views) and
  // sizes the streaming memory. Errors: none for a model from
  // read_graph_archive; the Result keeps room for checks of other sources.
  static Result<std::shared_ptr<const Plan>> prepare(TypedModel model);

  // A state with cleared history.
  RunState new_state() const;

  // Runs one frame: reads the state's inputs, writes its outputs, advances
  // its streaming memory. Errors: a state made by another plan.
  Result<void> run(RunState& state) const;

  const std::string& name() const { return name_; }
  size_t input_count() const { return input_shapes_.size(); }
  size_t output_count() const { return output_shapes_.size(); }
  const Shape& input_shape(size_t i) const { return input_shapes_[i]; }
  const Shape& output_shape(size_t i) const { return output_shapes_[i]; }
  const std::string& input_name(size_t i) const { return input_names_[i]; }
  const std::string& output_name(size_t i) const { return output_names_[i]; }

 private:
  Plan() = default;

  std::string name_;
  std::vector<std::vector<float>> weights_;
  std::vector<PlanStep> steps_;
  size_t tensor_floats_ = 0;
  size_t memory_floats_ = 0;
  std::vector<RunState::Port> inputs_;
  std::vector<RunState::Port> outputs_;
  std::vector<Shape> input_shapes_, output_shapes_;
  std::vector<std::string> input_names_, output_names_;
};

}  // namespace kavo::nnef
