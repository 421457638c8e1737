/*
 * Builds AudioError values and turns each kind into display text. Failures from libopus and
 * libsamplerate take those libraries' own error strings.
 */
#include "oru/src/audio/audio_error.h"

#include <opus/opus.h>
#include <samplerate.h>

#include "oru/src/audio/resampler.h"

namespace oru::audio {

AudioError AudioError::opus(std::string_view call, int code) {
  constexpr int kUnknown = -8;
  // Keeps the code only when it lies in -1..-7. For example, -3 stays -3, while 0, 1 or -9 become
  // -8, so a kOpus error made here always carries a code in -1..-8.
  return {Kind::kOpus, call, code <= -1 && code >= -7 ? code : kUnknown, 0};
}

std::string to_string(const AudioError& error) {
  switch (error.kind) {
    case AudioError::Kind::kOpus:
      return std::string(error.call) + ": " + opus_strerror(error.code);
    case AudioError::Kind::kConverter: {
      const char* text = src_strerror(error.code);
      // A null result falls back to fixed text rather than building a string from a null pointer.
      return text != nullptr ? text : "unknown libsamplerate error";
    }
    case AudioError::Kind::kPipelineStalled:
      return "pipeline processing failed to finish!";
    case AudioError::Kind::kHalfFrame:
      return "stereo audio needs whole frames, got an odd number of samples (" +
             std::to_string(error.count) + ")";
    case AudioError::Kind::kPipelinePoisoned:
      return "lock poisoned";
    case AudioError::Kind::kSampleRate:
      return "sample rate " + std::to_string(error.count) + " Hz is out of range (" +
             std::to_string(kMinSampleRateHz) + " to " + std::to_string(kMaxSampleRateHz) + " Hz)";
  }
  // Reached only when `kind` holds a value outside the enumerators; it gives an empty string.
  return {};
}

}  // namespace oru::audio
