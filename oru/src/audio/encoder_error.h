// Errors of the encoder.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "oru/src/audio/audio_error.h"
#include "oru/src/audio/pipeline/pipeline_error.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/position.h"

namespace oru::audio {

struct EncodeFailed {
  varn::msgpack::MsgpackEncodeError error;
  friend bool operator==(const EncodeFailed&, const EncodeFailed&) = default;
};
struct PositionLimit {
  size_t count;
  friend bool operator==(const PositionLimit&, const PositionLimit&) = default;
};
// `axis` ('x', 'y' or 'z') is `value`, which no coordinate can hold.
struct InvalidPosition {
  varn::CoordinateError error;
  char axis = 'x';
  double value = 0.0;
  friend bool operator==(const InvalidPosition&, const InvalidPosition&) = default;
};
// A stereo push of `count` samples, an odd number.
struct OddStereoInput {
  size_t count;
  friend bool operator==(const OddStereoInput&, const OddStereoInput&) = default;
};

struct EncoderError {
  // AudioError: a libopus call failed (creation or encoding).
  // EncodeFailed: the datagram did not fit its buffer.
  // PipelineError: the effect pipeline refused the block.
  // PositionLimit: a thirteenth channel was given a position.
  // InvalidPosition: a coordinate is not finite or too large for the wire.
  // OddStereoInput: a stereo push held half a frame.
  std::variant<AudioError, EncodeFailed, PipelineError, PositionLimit, InvalidPosition,
               OddStereoInput>
      cause;
  friend bool operator==(const EncoderError&, const EncoderError&) = default;
};

// The Opus or pipeline error's own text; "failed to encode packet; " and the
// writer's text; "position limit reached (12)"; "invalid position;
// coordinates must be finite: x is nan"; "invalid position; coordinate out
// of range: y is 1e+40, the limit is ±134217728"; "stereo input needs an
// even number of samples (got 1921)".
std::string to_string(const EncoderError& error);

}  // namespace oru::audio
