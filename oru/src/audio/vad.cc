#include "oru/src/audio/vad.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "varn/base/src/log.h"

namespace oru::audio {

namespace {

// Samples in -1..1 become 16-bit scale for the network.
constexpr float kNetworkScale = 32768.0f;

std::string describe(const std::optional<SensitivityRange>& range) {
  if (!range) return "none";
  return std::to_string(range->attack_threshold) + "/" + std::to_string(range->release_threshold);
}

varn::json::JsonValue range_json(const std::optional<SensitivityRange>& range) {
  if (!range) return varn::json::JsonValue::null();
  return varn::json::JsonValue::object({
      {"attack_threshold", f32_json(range->attack_threshold)},
      {"release_threshold", f32_json(range->release_threshold)},
  });
}

void log_config(std::string_view event, const VadProcessorConfig& config) {
  if (varn::log::enabled(varn::log::Level::kDebug)) {
    varn::log::debug(event, {{"config", to_string(config)}});
  }
}

}  // namespace

std::string to_string(const VadProcessorConfig& config) {
  return "voice_activity=" + describe(config.voice_activity) +
         " volume_gate=" + describe(config.volume_gate);
}

VadProcessor::VadProcessor(const VadProcessorConfig& config) : config_(config) {
  log_config("audio.vad_created", config_);
}

void VadProcessor::set_config(const VadProcessorConfig& config) {
  log_config("audio.vad_configured", config);
  config_ = config;
}

void VadProcessor::process(BlockSlot& slot) {
  if (slot) {
    AudioBlock block = std::move(*slot);
    slot.reset();
    vote(std::move(block));
  }
  const size_t keep = !active_ && config_.voice_activity ? 2 : 0;
  if (queue_.size() > keep) {
    AudioBlock released = queue_.pop_front();
    released.set_silent(!active_);
    slot = std::move(released);
  }
}

bool VadProcessor::voice_votes_silence(const AudioBlock& block, const SensitivityRange& range) {
  const auto samples = block.samples();
  std::array<float, kFramesPerBlock> mono;
  for (size_t i = 0; i < kFramesPerBlock; ++i) {
    mono[i] = (samples[2 * i] + samples[2 * i + 1]) * 0.5f * kNetworkScale;
  }
  constexpr size_t kFrame = vad_network::kFrameSize;
  const float p1 = network_.process_frame(std::span<const float, kFrame>(mono.data(), kFrame));
  const float p2 =
      network_.process_frame(std::span<const float, kFrame>(mono.data() + kFrame, kFrame));
  float p = 0;  // a NaN probability is ignored
  if (p1 > p) p = p1;
  if (p2 > p) p = p2;
  return p < threshold(range);
}

bool VadProcessor::level_votes_silence(const AudioBlock& block,
                                       const SensitivityRange& range) const {
  float sum = 0;
  for (float s : block.samples()) sum += s * s;
  float rms = std::sqrt(sum / kSamplesPerBlock);
  // Digital silence (and NaN) sit at the smallest normal float, about -758
  // dBFS, instead of minus infinity.
  constexpr float kFloor = std::numeric_limits<float>::min();
  if (!(rms >= kFloor)) rms = kFloor;
  const float level_dbfs = 20 * std::log10(rms);
  return level_dbfs < threshold(range);
}

void VadProcessor::vote(AudioBlock block) {
  bool silence = false;
  if (config_.voice_activity) silence = voice_votes_silence(block, *config_.voice_activity);
  if (config_.volume_gate && level_votes_silence(block, *config_.volume_gate)) silence = true;
  queue_.push_back(std::move(block));

  if (!silence) {
    if (!active_) varn::log::debug("audio.vad_state", {{"state", "active"}});
    active_ = true;
    hold_ = kVadHangoverBlocks;
  } else if (active_) {
    if (hold_ > 0) {
      --hold_;
    } else {
      active_ = false;
      varn::log::debug("audio.vad_state", {{"state", "inactive"}});
    }
  }
}

varn::json::JsonValue VadProcessor::config() const {
  return varn::json::JsonValue::object({
      {"type", varn::json::JsonValue::string("vad")},
      {"voice_activity", range_json(config_.voice_activity)},
      {"volume_gate", range_json(config_.volume_gate)},
      {"buffer_size", varn::json::JsonValue::uint(queue_.size())},
  });
}

}  // namespace oru::audio
