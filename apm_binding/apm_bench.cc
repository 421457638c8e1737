// Cost per 20 ms block of the binding (deinterleaving, the module, copying
// back) next to the bare module call on channel arrays made beforehand, on
// the same audio in the same run: far-end speech on the render side and its
// echo on the capture side. Prints one line per configuration.
#include <chrono>
#include <cstdio>
#include <span>
#include <vector>

#include "apm_binding/apm_handle.h"
#include "apm_binding/module.h"
#include "apm_binding/testing/signals.h"

namespace {

using namespace apm_binding;
using Clock = std::chrono::steady_clock;

// A block is two 10 ms frames of 960 interleaved samples, so it holds 1920 samples and each step
// below makes two calls per side.
constexpr size_t kBlockSamples = 2 * kFrameSamples;  // 20 ms
constexpr int kWarmupBlocks = 150;
constexpr int kBlocks = 1500;  // 30 s of audio
// The length handed to the signal makers: (150 + 1500) blocks of 0.02 s is 33 s, which is 1650 ×
// 1920 samples, enough for every warm-up and timed block.
constexpr double kSeconds = (kWarmupBlocks + kBlocks) * 0.02;

// Runs step untimed over the warm-up blocks, then times the next 1500 and returns the mean
// wall-clock microseconds per block. Step receives the absolute block index, so the timed blocks
// continue through the audio instead of repeating the warm-up part.
template <class Step>
double us_per_block(Step step) {
  for (int k = 0; k < kWarmupBlocks; ++k) step(k);
  const auto start = Clock::now();
  for (int k = kWarmupBlocks; k < kWarmupBlocks + kBlocks; ++k) step(k);
  return std::chrono::duration<double>(Clock::now() - start).count() * 1e6 / kBlocks;
}

// The audio of the whole run as channel arrays, 10 ms frame after frame.
std::vector<float> planar(std::span<const float> interleaved) {
  std::vector<float> out(interleaved.size());
  // Each 960-sample frame becomes its 480 left samples followed by its 480 right samples in the
  // same slot, so a frame's offset is the same in both layouts, which the bare loop's pointers
  // rely on.
  for (size_t at = 0; at < interleaved.size(); at += kFrameSamples) {
    for (size_t i = 0; i < kFrameFrames; ++i) {
      out[at + i] = interleaved[at + 2 * i];
      out[at + kFrameFrames + i] = interleaved[at + 2 * i + 1];
    }
  }
  return out;
}

void bench(const char* name, const ApmConfig& config) {
  const auto far = testing::speech_like(-20, kSeconds);
  // The capture side carries the far-end signal delayed by 40 ms at half level, matching the delay
  // that both loops give the module.
  const auto near = testing::delayed(far, 40, 0.5);

  auto handle = ApmHandle::create(to_option_word(config));
  // These are copies because each path processes its audio in place, and the second path must
  // start from the untouched signals.
  auto render = far;
  auto capture = near;
  const double ours = us_per_block([&](int k) {
    // Passes 40 ms as seconds plus nanoseconds, once per block, just as the bare loop sets its
    // milliseconds, so both paths do the same module work.
    handle->set_stream_delay(0, 40'000'000);
    for (size_t half = 0; half < 2; ++half) {
      const size_t at = k * kBlockSamples + half * kFrameSamples;
      (void)handle->process_render(std::span(render).subspan(at, kFrameSamples));
      (void)handle->process_capture(std::span(capture).subspan(at, kFrameSamples));
    }
  });

  // Built and initialised the same way ApmHandle::create does it, so the two paths differ only in
  // the binding's deinterleaving and copying.
  auto module = webrtc::AudioProcessingBuilder().SetConfig(module_config(config)).Create();
  const webrtc::StreamConfig format(kSampleRateHz, kNumChannels);
  module->Initialize(webrtc::ProcessingConfig({format, format, format, format}));
  auto render_planar = planar(far);
  auto capture_planar = planar(near);
  const double bare = us_per_block([&](int k) {
    module->set_stream_delay_ms(40);
    for (size_t half = 0; half < 2; ++half) {
      const size_t at = k * kBlockSamples + half * kFrameSamples;
      // These pointers point into the prepared channel arrays, which the module reads and writes
      // in place with no copying.
      float* const render_channels[] = {&render_planar[at], &render_planar[at + kFrameFrames]};
      float* const capture_channels[] = {&capture_planar[at], &capture_planar[at + kFrameFrames]};
      module->ProcessReverseStream(render_channels, format, format, render_channels);
      module->ProcessStream(capture_channels, format, format, capture_channels);
    }
  });
  // A ratio above 1 is the binding's overhead; for example, 110 us against 100 us bare prints
  // 1.100.
  std::printf("%-44s %8.2f us/block  bare %8.2f us/block  ratio %5.3f\n", name, ours, bare,
              ours / bare);
}

}  // namespace

int main() {
  using N = NoiseSuppressionLevel;
  using G = GainControllerVersion;
  bench("all off", {});
  bench("high-pass", {.high_pass_filter_enabled = true});
  bench("noise suppression High", {.noise_suppression_level = N::kHigh});
  bench("gain controller V2", {.gain_controller_version = G::kV2});
  bench("echo canceller", {.echo_canceller_enabled = true});
  bench("echo + high-pass + NS High + gain V2", {.high_pass_filter_enabled = true,
                                                 .echo_canceller_enabled = true,
                                                 .gain_controller_version = G::kV2,
                                                 .noise_suppression_level = N::kHigh});
  return 0;
}
