// A network ready to run: its shared, immutable plan and this copy's own
// run state. Copying a Network shares the plan and copies the state, so
// copies run side by side without touching each other's history.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "voice_isolation/nnef/plan.h"

namespace kavo::nnef {

// The runtime's short name and the config.ini key ([opl]) that records the
// runtime version an archive was converted for (scripts/df-convert).
inline constexpr std::string_view kRuntimeName = "nnrt";
inline constexpr std::string_view kRuntimeVersionKey = "nnrt_version";

struct Network {
  std::shared_ptr<const Plan> plan;
  RunState state;

  explicit Network(std::shared_ptr<const Plan> p) : plan(std::move(p)), state(plan->new_state()) {}

  std::span<float> input(size_t i) { return state.input(i); }
  std::span<const float> output(size_t i) const { return state.output(i); }
  Result<void> run() { return plan->run(state); }
  // Clears the history: the next call behaves like the first.
  void reset() { state = plan->new_state(); }
};

}  // namespace kavo::nnef
