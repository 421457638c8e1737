// What the binding needs of the WebRTC audio-processing module's own types:
// its configuration record for our switches, and shared ownership of a
// module instance.
#pragma once

#include <memory>

#include "apm_binding/apm_config.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace apm_binding {

// Every field not set here keeps the module's default. Transient suppression
// stays off whatever the switch says: the switch is carried in the word and
// the dump only.
webrtc::AudioProcessing::Config module_config(const ApmConfig& config);

// Takes over the reference `module` holds; the last owner releases it.
std::shared_ptr<webrtc::AudioProcessing> share_module(
    rtc::scoped_refptr<webrtc::AudioProcessing> module);

}  // namespace apm_binding
