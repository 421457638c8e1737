/*
 * Both processing entry points count their own calls and funnel into one process step, so a single
 * status queue answers capture and render calls in the order they arrive. That step checks the
 * stream format, records the input channels, writes known output and pops the next status.
 * scripted_handle hands a module to an ApmHandle while the test keeps its own reference for
 * scripting and inspection.
 */
#include "apm_binding/testing/scripted_module.h"

#include <gtest/gtest.h>

#include "apm_binding/module.h"

namespace apm_binding::testing {

int ScriptedModule::ProcessStream(const float* const* src, const webrtc::StreamConfig& in,
                                  const webrtc::StreamConfig& out, float* const* dest) {
  ++capture_calls;
  return process(src, in, out, dest);
}

int ScriptedModule::ProcessReverseStream(const float* const* src, const webrtc::StreamConfig& in,
                                         const webrtc::StreamConfig& out, float* const* dest) {
  ++render_calls;
  return process(src, in, out, dest);
}

int ScriptedModule::set_stream_delay_ms(int delay) {
  delays.push_back(delay);
  return 0;
}

float ScriptedModule::written(size_t channel, size_t frame) {
  // Left is positive and right negative, growing by 0.001 a frame: frame 9 gives 0.01 and -0.01,
  // and no sample is zero.
  return (channel == 0 ? 1.0f : -1.0f) * static_cast<float>(frame + 1) / 1000;
}

int ScriptedModule::process(const float* const* src, const webrtc::StreamConfig& in,
                            const webrtc::StreamConfig& out, float* const* dest) {
  EXPECT_EQ(in.sample_rate_hz(), 48000);
  EXPECT_EQ(in.num_channels(), 2u);
  EXPECT_EQ(out.sample_rate_hz(), 48000);
  EXPECT_EQ(out.num_channels(), 2u);
  given_left.assign(src[0], src[0] + kFrameFrames);
  given_right.assign(src[1], src[1] + kFrameFrames);
  for (size_t c = 0; c < kNumChannels; ++c) {
    for (size_t i = 0; i < kFrameFrames; ++i) dest[c][i] = written(c, i);
  }
  if (statuses.empty()) return 0;
  const int status = statuses.front();
  statuses.pop_front();
  return status;
}

ScriptedHandle scripted_handle() {
  ScriptedHandle scripted;
  // share_module receives a copy of the pointer, so scripted.module keeps its own reference after
  // the handle takes one.
  scripted.handle = std::make_unique<ApmHandle>(share_module(scripted.module));
  return scripted;
}

}  // namespace apm_binding::testing
