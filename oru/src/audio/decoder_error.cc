#include "oru/src/audio/decoder_error.h"

#include "varn/base/src/overloaded.h"

namespace oru::audio {

std::string to_string(const DecoderError& error) {
  return std::visit(
      varn::Overloaded{
          [](const AudioError& e) { return to_string(e); },
          [](const DecodeFailed& e) { return "failed to decode packet; " + e.detail; },
          [](const OddStereoCount&) {
            return std::string("stereo output needs an even number of samples");
          },
      },
      error.cause);
}

}  // namespace oru::audio
