// Errors of the decoder.
#pragma once

#include <string>
#include <variant>

#include "oru/src/audio/audio_error.h"

namespace oru::audio {

// A datagram that could not be read, or a pop that could not be completed;
// `detail` is the reason's text.
struct DecodeFailed {
  std::string detail;
  friend bool operator==(const DecodeFailed&, const DecodeFailed&) = default;
};

// A stereo pop asked for half a frame.
struct OddStereoCount {
  friend bool operator==(const OddStereoCount&, const OddStereoCount&) = default;
};

struct DecoderError {
  // AudioError: creating the Opus decoder failed.
  std::variant<AudioError, DecodeFailed, OddStereoCount> cause;
  friend bool operator==(const DecoderError&, const DecoderError&) = default;
};

// The Opus error's text; "failed to decode packet; " + detail; "stereo
// output needs an even number of samples".
std::string to_string(const DecoderError& error);

}  // namespace oru::audio
