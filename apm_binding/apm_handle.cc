#include "apm_binding/apm_handle.h"

#include <mutex>
#include <utility>

#include "apm_binding/module.h"
#include "rtc_base/logging.h"

namespace apm_binding {
namespace {

// The module logs to stderr on its own; nothing of ours wants that text.
void silence_module_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
  });
}

webrtc::StreamConfig stream_format() {
  return webrtc::StreamConfig(kSampleRateHz, kNumChannels);
}

}  // namespace

std::unique_ptr<ApmHandle> ApmHandle::create(ApmOptionWord word) {
  silence_module_log();
  // No echo-control factory: the module then runs its own echo canceller
  // only while the configuration enables it.
  auto module =
      webrtc::AudioProcessingBuilder().SetConfig(module_config(from_option_word(word))).Create();
  const auto format = stream_format();
  // Fixed valid formats; the status is not worth a failure path.
  module->Initialize(webrtc::ProcessingConfig({format, format, format, format}));
  return std::make_unique<ApmHandle>(share_module(std::move(module)));
}

ApmHandle::ApmHandle(std::shared_ptr<webrtc::AudioProcessing> module)
    : module_(std::move(module)) {}

ApmHandle::~ApmHandle() = default;

void ApmHandle::set_config(ApmOptionWord word) {
  module_->ApplyConfig(module_config(from_option_word(word)));
}

varn::Result<void, ApmError> ApmHandle::process_capture(std::span<float> samples) {
  return process(Side::kCapture, samples);
}

varn::Result<void, ApmError> ApmHandle::process_render(std::span<float> samples) {
  return process(Side::kRender, samples);
}

varn::Result<void, ApmError> ApmHandle::process(Side side, std::span<float> samples) {
  if (samples.size() != kFrameSamples) return varn::Fail(ApmError::kBadDataLength);
  float* const channels[kNumChannels] = {scratch_.data(), scratch_.data() + kFrameFrames};
  for (size_t i = 0; i < kFrameFrames; ++i) {
    channels[0][i] = samples[2 * i];
    channels[1][i] = samples[2 * i + 1];
  }
  const auto format = stream_format();
  const int status = side == Side::kCapture
                         ? module_->ProcessStream(channels, format, format, channels)
                         : module_->ProcessReverseStream(channels, format, format, channels);
  if (status != webrtc::AudioProcessing::kNoError) {
    return varn::Fail(apm_error_from_status(status));
  }
  for (size_t i = 0; i < kFrameFrames; ++i) {
    samples[2 * i] = channels[0][i];
    samples[2 * i + 1] = channels[1][i];
  }
  return {};
}

void ApmHandle::set_stream_delay(uint64_t seconds, uint32_t nanoseconds) {
  constexpr uint64_t kLimitMs = uint64_t{1} << 31;
  // Below the limit in seconds the sum cannot overflow 64 bits.
  uint64_t delay_ms = seconds < kLimitMs ? seconds * 1000 + nanoseconds / 1'000'000 : kLimitMs;
  if (delay_ms >= kLimitMs) delay_ms = 0;
  // The module clamps what it cannot use and says so; nothing to act on.
  module_->set_stream_delay_ms(static_cast<int>(delay_ms));
}

}  // namespace apm_binding
