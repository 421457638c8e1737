// Test-only faults for a SpeechEnhancer, to reach the paths that handle a
// network failing at run time (nothing in a loaded model makes one fail).
#pragma once

#include "voice_isolation/speech_enhancer.h"

namespace kavo::vi::testing {

struct EnhancerFaults {
  // Gives the encoder a run state of another network: every later hop that
  // runs the encoder fails, until reset() gives it a fresh state of its own.
  static void break_encoder(SpeechEnhancer& enhancer) {
    enhancer.encoder_.state = enhancer.df_decoder_.plan->new_state();
  }
};

}  // namespace kavo::vi::testing
