// The error of the audio library: a failed libopus or libsamplerate call, or
// a pull that could not be completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oru::audio {

struct AudioError {
  enum class Kind : uint8_t {
    kOpus,              // a libopus call failed: `call` and `code`
    kConverter,         // libsamplerate refused a conversion: `code`
    kPipelineStalled,   // the effects held back 100 blocks in a row
    kHalfFrame,         // a stereo conversion was asked for an odd `count` of samples
    kPipelinePoisoned,  // the effect pipeline was poisoned by an earlier failure
    kSampleRate,        // `count` is a sample rate no converter takes
  };

  // `code` is libopus's result; codes outside -1..-7 are kept as -8, for
  // which libopus has no text of its own ("unknown error").
  static AudioError opus(std::string_view call, int code);
  static AudioError converter(int code) { return {Kind::kConverter, {}, code, 0}; }
  static AudioError pipeline_stalled() { return {Kind::kPipelineStalled, {}, 0, 0}; }
  static AudioError half_frame(size_t count) { return {Kind::kHalfFrame, {}, 0, count}; }
  static AudioError pipeline_poisoned() { return {Kind::kPipelinePoisoned, {}, 0, 0}; }
  static AudioError sample_rate(uint32_t rate_hz) { return {Kind::kSampleRate, {}, 0, rate_hz}; }

  Kind kind;
  std::string_view call;  // kOpus: the call's name, always a static text
  int code;               // kOpus, kConverter
  size_t count;           // kHalfFrame; kSampleRate: the rate in Hz

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

// Display text: kOpus the call's name, ": " and opus_strerror(code);
// kConverter src_strerror(code); kPipelineStalled "pipeline processing
// failed to finish!"; kHalfFrame "stereo audio needs whole frames, got an
// odd number of samples (" + count + ")"; kPipelinePoisoned "lock poisoned";
// kSampleRate "sample rate <count> Hz is out of range (188 to 12288000 Hz)"
// with the bounds of resampler.h.
std::string to_string(const AudioError& error);

}  // namespace oru::audio
