/*
 * Turns an ApmConfig into the WebRTC module's Config and hands a built module over to shared
 * ownership. Each switch maps to its stage's enabled flag with neutral gains, except transient
 * suppression, which stays off whatever the config says. The gain controller choice picks one of
 * two fixed tunings.
 */
#include "apm_binding/module.h"

namespace apm_binding {
namespace {

using Config = webrtc::AudioProcessing::Config;

// None disables both controllers; V1 and V2 each enable and tune only their own controller,
// leaving the other as out already had it.
void set_gain_control(GainControllerVersion version, Config& out) {
  switch (version) {
    case GainControllerVersion::kNone:
      out.gain_controller1.enabled = false;
      out.gain_controller2.enabled = false;
      return;
    case GainControllerVersion::kV1:
      out.gain_controller1.enabled = true;
      out.gain_controller1.mode = Config::GainController1::kAdaptiveDigital;
      out.gain_controller1.target_level_dbfs = 16;  // 16 dB below full scale
      out.gain_controller1.compression_gain_db = 3;
      out.gain_controller1.enable_limiter = true;
      return;
    case GainControllerVersion::kV2: {
      out.gain_controller2.enabled = true;
      auto& adaptive = out.gain_controller2.adaptive_digital;
      adaptive.enabled = true;
      adaptive.headroom_db = 5.0f;
      adaptive.max_gain_db = 50.0f;
      adaptive.initial_gain_db = 15.0f;
      adaptive.max_gain_change_db_per_second = 6.0f;
      adaptive.max_output_noise_level_dbfs = -50.0f;
      return;
    }
  }
}

}  // namespace

Config module_config(const ApmConfig& config) {
  Config out;
  // Render and capture are each processed as two channels, matching the stereo stream format.
  out.pipeline.multi_channel_render = true;
  out.pipeline.multi_channel_capture = true;

  out.capture_level_adjustment.enabled = config.capture_level_adjustment_enabled;
  // Gain factors of 1 leave the level unchanged whenever the stage is on.
  out.capture_level_adjustment.pre_gain_factor = 1.0f;
  out.capture_level_adjustment.post_gain_factor = 1.0f;

  out.high_pass_filter.enabled = config.high_pass_filter_enabled;
  out.high_pass_filter.apply_in_full_band = true;

  // The module revision this system was designed against had no transient
  // suppressor; ours has one, and switching it on would change the audio.
  out.transient_suppression.enabled = false;

  out.echo_canceller.enabled = config.echo_canceller_enabled;
  out.echo_canceller.mobile_mode = false;
  out.echo_canceller.enforce_high_pass_filtering = false;

  const auto level = config.noise_suppression_level;
  out.noise_suppression.enabled = level != NoiseSuppressionLevel::kNone;
  if (out.noise_suppression.enabled) {
    // The cast keeps the raw value, so Low..VeryHigh at 0..3 must line up with the order of the
    // module's levels.
    out.noise_suppression.level =
        static_cast<Config::NoiseSuppression::Level>(static_cast<uint8_t>(level));
  }

  out.pre_amplifier.enabled = config.pre_amplifier_enabled;
  out.pre_amplifier.fixed_gain_factor = 1.0f;

  set_gain_control(config.gain_controller_version, out);
  return out;
}

std::shared_ptr<webrtc::AudioProcessing> share_module(
    rtc::scoped_refptr<webrtc::AudioProcessing> module) {
  // release() hands over the reference the scoped_refptr held without dropping it, and the deleter
  // drops it with Release once the last shared_ptr goes, so the count stays balanced.
  return {module.release(), [](webrtc::AudioProcessing* raw) { raw->Release(); }};
}

}  // namespace apm_binding
