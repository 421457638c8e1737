/*
 * Renders each DecoderError cause as text. AudioError uses its own to_string, DecodeFailed gets a
 * fixed prefix, and PopTooLong states the count, the limit and kMaxPopSeconds.
 */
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
          [](const PopTooLong& e) {
            // Example: requested 480002, limit 480000 gives "cannot pop 480002 samples at once;
            // the limit is 480000 (60 s of output)".
            return "cannot pop " + std::to_string(e.requested) + " samples at once; the limit is " +
                   std::to_string(e.limit) + " (" + std::to_string(kMaxPopSeconds) +
                   " s of output)";
          },
      },
      error.cause);
}

}  // namespace oru::audio
