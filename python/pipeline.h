// KavoPipeline: a handle on the effect pipeline of an encoder or decoder.
// Every read of their `pipeline` property makes a new handle on the same
// pipeline; the pipeline lives while any handle or its owner holds it.
// Handles are not bound to a thread: the pipeline's lock orders their calls.
#pragma once

#include <memory>

#include "oru/src/audio/pipeline/effect_pipeline.h"
#include "python/class.h"
#include "python/error.h"

namespace kavo::py {

struct Pipeline {
  std::shared_ptr<oru::audio::EffectPipeline> pipeline;
};

// The KavoError of a pipeline failure, with its display text.
inline PendingError pipeline_error_to_py(const oru::audio::PipelineError& error) {
  return kavo_error(error);
}

// The JSON value of a pipeline's dump; a poisoned pipeline is a fatal error.
varn::json::JsonValue pipeline_dump_or_fatal(
    varn::Result<varn::json::JsonValue, oru::audio::PipelineError> dump);

template <>
struct PyClass<Pipeline> {
  static const ClassDef& def();
};

}  // namespace kavo::py
