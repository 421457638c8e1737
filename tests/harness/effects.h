// Test-harness functions that put custom effects into a KavoPipeline, so the
// pipeline's operations can be tested from Python before any built-in effect
// exists (added to kavo_voice_testing).
#pragma once

#include <Python.h>

namespace kavo::testing {

// insert_gain(pipeline, index, gain) -> effect id: a custom effect that
// multiplies every sample by `gain`; its dump element is {"gain": gain}.
// insert_silencer(pipeline, index) -> effect id: a custom effect that marks
// every block silent; dump {"silencer": true}.
// insert_thrower(pipeline, index) -> effect id: a custom effect whose
// processing throws, which poisons the pipeline; dump null.
// insert_broken_vi(pipeline, index) -> effect id: an enabled voice isolation
// effect (no attenuation limit) whose encoder network fails at the first hop
// that runs it; switching it off and on with set_vi_config gives it fresh,
// working networks.
// Pipeline failures raise this module's KavoError with their text.
PyMethodDef* effect_methods();

}  // namespace kavo::testing
