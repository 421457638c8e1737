/*
 * Turns each EncoderError alternative into one line of text. Audio and pipeline errors keep their
 * own text, the others get fixed wording with their numbers. An InvalidPosition names its axis and
 * value and, when out of range, adds the limit.
 */
#include "oru/src/audio/encoder_error.h"

#include <charconv>

#include "varn/base/src/overloaded.h"

namespace oru::audio {
namespace {

// The shortest text that reads back as `value` ("1e+40", "nan", "-inf").
std::string shortest(double value) {
  // 32 characters hold any double's shortest round-trip form, which includes exponent, sign and
  // "nan" or "inf".
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

std::string invalid_position(const InvalidPosition& e) {
  const std::string what = std::string(1, e.axis) + " is " + shortest(e.value);
  // Every other CoordinateError, such as kNaN or kInfinite, gets the non-finite wording.
  return e.error == varn::CoordinateError::kOutOfRange
             ? "invalid position; coordinate out of range: " + what + ", the limit is ±" +
                   std::to_string(varn::kCoordinateLimit)
             : "invalid position; coordinates must be finite: " + what;
}

}  // namespace

std::string to_string(const EncoderError& error) {
  return std::visit(
      varn::Overloaded{
          [](const AudioError& e) { return to_string(e); },
          [](const EncodeFailed& e) { return "failed to encode packet; " + e.error.to_string(); },
          [](const PipelineError& e) { return to_string(e); },
          [](const PositionLimit& e) {
            return "position limit reached (" + std::to_string(e.count) + ")";
          },
          [](const InvalidPosition& e) { return invalid_position(e); },
          [](const OddStereoInput& e) {
            return "stereo input needs an even number of samples (got " + std::to_string(e.count) +
                   ")";
          },
      },
      error.cause);
}

}  // namespace oru::audio
