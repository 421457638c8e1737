// Test-harness functions that run the voice isolation networks of the
// embedded model archive frame by frame (added to kavo_voice_testing).
#pragma once

#include <Python.h>

namespace kavo::testing {

// nn_stream(name, inputs, frames, archive=None) -> [bytes, ...]: runs network
// `name` ("enc", "erb_dec" or "df_dec") of the embedded model archive, or of
// the model archive given as bytes, over `frames` frames. `inputs` holds one
// bytes object per network input with the frames' float32 values back to
// back; the result holds one per output, likewise.
//
// nn_hop_times(feat_erb, feat_spec, frames) -> bytes: the seconds (float64)
// each hop took to run the encoder and then both decoders on its outputs.
PyMethodDef* network_methods();

}  // namespace kavo::testing
