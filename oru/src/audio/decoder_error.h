// Errors of the decoder.
#pragma once

#include <cstdint>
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

// The longest pop, in seconds of output.
inline constexpr uint32_t kMaxPopSeconds = 60;

// A pop asked for more samples than one pop may give.
struct PopTooLong {
  uint64_t requested = 0;
  uint64_t limit = 0;
  friend bool operator==(const PopTooLong&, const PopTooLong&) = default;
};

struct DecoderError {
  // AudioError: creating the Opus decoder failed.
  std::variant<AudioError, DecodeFailed, OddStereoCount, PopTooLong> cause;
  friend bool operator==(const DecoderError&, const DecoderError&) = default;

  static DecoderError pop_too_long(uint64_t requested, uint64_t limit) {
    return {PopTooLong{requested, limit}};
  }
};

// The Opus error's text; "failed to decode packet; " + detail; "stereo
// output needs an even number of samples"; "cannot pop {requested} samples
// at once; the limit is {limit} (60 s of output)".
std::string to_string(const DecoderError& error);

}  // namespace oru::audio
