#include "oru/src/audio/vad.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "oru/src/audio/sample_guard.h"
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

// Digital silence (and NaN) have the level of the smallest normal float,
// about -758.6 dBFS, instead of minus infinity.
constexpr float kLevelFloorRms = std::numeric_limits<float>::min();

float level_dbfs(float rms) {
  return 20 * std::log10(rms);
}

void log_config(std::string_view event, const VadProcessorConfig& config) {
  if (varn::log::enabled(varn::log::Level::kDebug)) {
    varn::log::debug(event, {{"config", to_string(config)}});
  }
}

// A float in its shortest form (2, 0.9, nan), not widened to a double.
std::string float_text(float value) {
  if (std::isnan(value)) return "nan";
  std::array<char, 32> text;
  auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), end);
}

// What a vote's thresholds are compared with: a voice probability lies in
// 0..1, and a block's level between the floor of digital silence and that
// of a block at the sample guard's limit (+6.02 dBFS, the loudest an
// encoder lets in). A threshold beyond them makes its vote say silence
// always or never (above 1 the encoder sends nothing), which a program
// hardly means: a level given as a probability, or the reverse. It is
// taken as given and warned of, once for each config that brings it.
struct ThresholdBounds {
  std::string_view vote;
  float low;
  float high;
};

void warn_out_of_bounds(const std::optional<SensitivityRange>& range,
                        const ThresholdBounds& bounds) {
  if (!range) return;
  const std::pair<std::string_view, float> thresholds[] = {
      {"attack_threshold", range->attack_threshold},
      {"release_threshold", range->release_threshold}};
  for (const auto& [name, threshold] : thresholds) {
    const float value = threshold;  // a lambda may not capture a binding (clang 14)
    if (value >= bounds.low && value <= bounds.high) continue;  // NaN is neither
    varn::log::warn(
        "audio.vad_threshold_out_of_range",
        {{"vote", bounds.vote},
         {"threshold", name},
         {"value", [value] { return float_text(value); }},
         {"range", [&bounds] { return float_text(bounds.low) + ".." + float_text(bounds.high); }}});
  }
}

// Applying `config`: logs it, and warns of thresholds out of bounds.
void apply_config(std::string_view event, const VadProcessorConfig& config) {
  log_config(event, config);
  warn_out_of_bounds(config.voice_activity, {"voice_activity", 0.0f, 1.0f});
  warn_out_of_bounds(config.volume_gate,
                     {"volume_gate", level_dbfs(kLevelFloorRms), level_dbfs(kSampleLimit)});
}

}  // namespace

std::string to_string(const VadProcessorConfig& config) {
  return "voice_activity=" + describe(config.voice_activity) +
         " volume_gate=" + describe(config.volume_gate);
}

VadProcessor::VadProcessor(const VadProcessorConfig& config) : config_(config) {
  apply_config("audio.vad_created", config_);
}

void VadProcessor::set_config(const VadProcessorConfig& config) {
  apply_config("audio.vad_configured", config);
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
  if (!(rms >= kLevelFloorRms)) rms = kLevelFloorRms;
  return level_dbfs(rms) < threshold(range);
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
