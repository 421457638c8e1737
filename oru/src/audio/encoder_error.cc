#include "oru/src/audio/encoder_error.h"

#include "varn/base/src/overloaded.h"

namespace oru::audio {

std::string to_string(const EncoderError& error) {
  return std::visit(
      varn::Overloaded{
          [](const AudioError& e) { return to_string(e); },
          [](const EncodeFailed& e) { return "failed to encode packet; " + e.error.to_string(); },
          [](const PipelineError& e) { return to_string(e); },
          [](const PositionLimit& e) {
            return "position limit reached (" + std::to_string(e.count) + ")";
          },
          [](const InvalidPosition& e) {
            return std::string(e.error == varn::CoordinateError::kOutOfRange
                                   ? "invalid position; coordinate out of range"
                                   : "invalid position; coordinates must be finite");
          },
      },
      error.cause);
}

}  // namespace oru::audio
