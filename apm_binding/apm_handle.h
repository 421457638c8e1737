// ApmHandle: one WebRTC audio-processing module running on 10 ms frames of
// 48 kHz stereo, driven with interleaved float samples.
//
// Capture frames (the microphone side) are processed in place; render frames
// (what the device plays back) feed the echo canceller. A frame is 960
// samples, left then right, in the range -1 to 1. Calls on one handle must
// not overlap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "apm_binding/apm_config.h"
#include "apm_binding/apm_error.h"
#include "varn/base/src/result.h"

namespace webrtc {
class AudioProcessing;
}

namespace apm_binding {

inline constexpr int kSampleRateHz = 48000;
inline constexpr size_t kNumChannels = 2;
inline constexpr size_t kFrameFrames = 480;  // 10 ms
inline constexpr size_t kFrameSamples = kFrameFrames * kNumChannels;

class ApmHandle {
 public:
  // Builds a module configured from `word` (see module.h) with the module's
  // built-in echo canceller, initialised for 48 kHz stereo in and out on both
  // sides. Never fails.
  static std::unique_ptr<ApmHandle> create(ApmOptionWord word);

  // Drives a module that is already built and initialised; tests hand in
  // modules that fail.
  explicit ApmHandle(std::shared_ptr<webrtc::AudioProcessing> module);

  ApmHandle(const ApmHandle&) = delete;
  ApmHandle& operator=(const ApmHandle&) = delete;
  ~ApmHandle();

  // Applies the configuration of `word` to the running module, which keeps
  // its state.
  void set_config(ApmOptionWord word);

  // Processes one capture frame in place. Errors: kBadDataLength when
  // `samples` does not hold 960 values; the module's status otherwise (see
  // apm_error_from_status). On any error `samples` is left as it was.
  varn::Result<void, ApmError> process_capture(std::span<float> samples);

  // The same for one render frame; on success the module's processed render
  // samples replace `samples`.
  varn::Result<void, ApmError> process_render(std::span<float> samples);

  // Sets the delay between a render frame and its echo in the capture,
  // seconds * 1000 + nanoseconds / 1000000 milliseconds. A delay of 2^31 ms
  // or more, which the module's int cannot hold, is set as 0.
  void set_stream_delay(uint64_t seconds, uint32_t nanoseconds);

 private:
  enum class Side : uint8_t { kCapture, kRender };
  varn::Result<void, ApmError> process(Side side, std::span<float> samples);

  std::shared_ptr<webrtc::AudioProcessing> module_;
  std::array<float, kFrameSamples> scratch_{};  // two channel arrays of 480
};

}  // namespace apm_binding
