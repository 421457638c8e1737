// A stand-in for the WebRTC audio-processing module whose processing calls
// record what they are given, write a known frame over their output
// whatever they answer, and answer a chosen status per call.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "api/make_ref_counted.h"
#include "apm_binding/apm_handle.h"
#include "modules/audio_processing/include/mock_audio_processing.h"

namespace apm_binding::testing {

class ScriptedModule : public ::testing::NiceMock<webrtc::test::MockAudioProcessing> {
 public:
  using MockAudioProcessing::ProcessReverseStream;
  using MockAudioProcessing::ProcessStream;

  int ProcessStream(const float* const* src, const webrtc::StreamConfig& in,
                    const webrtc::StreamConfig& out, float* const* dest) override;
  int ProcessReverseStream(const float* const* src, const webrtc::StreamConfig& in,
                           const webrtc::StreamConfig& out, float* const* dest) override;
  int set_stream_delay_ms(int delay) override;

  // The sample the module writes for `frame` of `channel`.
  static float written(size_t channel, size_t frame);

  // Answers of the next calls, capture and render alike, in order; 0 once
  // they are used up.
  std::deque<int> statuses;
  int capture_calls = 0;
  int render_calls = 0;
  std::vector<float> given_left;  // of the last call
  std::vector<float> given_right;
  std::vector<int> delays;

 private:
  int process(const float* const* src, const webrtc::StreamConfig& in,
              const webrtc::StreamConfig& out, float* const* dest);
};

// A handle driving a scripted module, and the module to script.
struct ScriptedHandle {
  rtc::scoped_refptr<ScriptedModule> module = rtc::make_ref_counted<ScriptedModule>();
  std::unique_ptr<ApmHandle> handle;
};
ScriptedHandle scripted_handle();

}  // namespace apm_binding::testing
