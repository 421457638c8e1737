// Reads arbitrary bytes as an NNEF graph archive, and runs what loads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "voice_isolation/nnef/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto model = kavo::nnef::read_graph_archive(std::span(data, size));
  if (!model) return 0;
  auto plan = kavo::nnef::Plan::prepare(std::move(*model));
  if (!plan) return 0;
  auto state = (*plan)->new_state();
  (void)(*plan)->run(state);
  return 0;
}
