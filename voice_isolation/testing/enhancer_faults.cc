/*
 * Sets the encoder's state from df_decoder_'s plan, so encoder runs fail.
 */
#include "voice_isolation/testing/enhancer_faults.h"

namespace kavo::vi::testing {

void EnhancerFaults::break_encoder(SpeechEnhancer& enhancer) {
  enhancer.encoder_.state = enhancer.df_decoder_.plan->new_state();
}

}  // namespace kavo::vi::testing
