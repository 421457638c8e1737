// The error of the audio-processing binding: a status code of the WebRTC
// audio-processing module, negated, so that the enumerator's value is its
// index in the module's error list.
#pragma once

#include <cstdint>
#include <string_view>

namespace apm_binding {

enum class ApmError : uint8_t {
  kNoError = 0,
  kUnspecified = 1,
  kCreationFailed = 2,
  kUnsupportedComponent = 3,
  kUnsupportedFunction = 4,
  kNullPointer = 5,
  kBadParameter = 6,
  kBadSampleRate = 7,
  kBadDataLength = 8,
  kBadNumberChannels = 9,
  kFile = 10,
  kStreamParameterNotSet = 11,
  kNotEnabled = 12,
  kBadStreamParameter = 13,  // the module's only warning; still an error here
};

// The error for a non-zero module status: -1..-13 map to 1..13, every other
// value (positive, or below -13) to kUnspecified.
ApmError apm_error_from_status(int status);

// Display text, e.g. "The data length is invalid". kUnspecified shows the
// chunk-size text "The given chunk size is not valid".
std::string_view to_string(ApmError error);

// The enumerator's name without its prefix, e.g. "BadDataLength"; kNoError
// is "NoError". Used in the warnings of failed processing.
std::string_view debug_name(ApmError error);

}  // namespace apm_binding
