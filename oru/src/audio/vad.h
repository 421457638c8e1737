// VadProcessor, the voice activity effect: marks the blocks of a pipeline
// that carry no speech.
//
// Two votes decide per 20 ms block: the voice probability of the effect's
// own voice activity network (the higher of the block's two 10 ms frames)
// and the block's level in dBFS (the volume gate). Each vote compares with
// the attack threshold while the effect is inactive and the release
// threshold while it is active; either vote alone counts the block as
// silence. After the last block without a silence vote the effect stays
// active for 15 more blocks (300 ms of hangover).
//
// The effect never changes samples. Every block it receives joins its queue;
// each call releases the queue's front block, marked silent when the effect
// is inactive, except that an inactive effect with a voice vote keeps two
// blocks queued. So once the effect has first been inactive with a voice
// vote, blocks leave it 40 ms late, and the 40 ms before a speech onset go
// out as voice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "oru/src/audio/block_queue.h"
#include "oru/src/audio/pipeline/effect.h"
#include "vad_network/network.h"

namespace oru::audio {

// Thresholds of one vote: a voice probability (0..1) for the voice vote, a
// level in dBFS (an RMS of 1.0 is 0 dBFS; blocks lie between about -758.6
// and +6.02) for the volume gate. Values out of range are taken as given
// and warned of ("audio.vad_threshold_out_of_range") whenever a config
// brings them; nothing checks that attack lies above release.
struct SensitivityRange {
  float attack_threshold = 0.9f;   // compared with while inactive
  float release_threshold = 0.8f;  // compared with while active
  friend bool operator==(const SensitivityRange&, const SensitivityRange&) = default;
};

struct VadProcessorConfig {
  std::optional<SensitivityRange> voice_activity;  // absent: no voice vote
  std::optional<SensitivityRange> volume_gate;     // absent: no level vote
  friend bool operator==(const VadProcessorConfig&, const VadProcessorConfig&) = default;
};

// "voice_activity=0.9/0.8 volume_gate=none", for logs.
std::string to_string(const VadProcessorConfig& config);

// Blocks a voice block keeps the effect active: 300 ms.
inline constexpr uint32_t kVadHangoverBlocks = 15;

class VadProcessor final : public Effect {
 public:
  static constexpr EffectKind kKind = EffectKind::kVad;

  // An inactive effect with an empty queue and a fresh network.
  explicit VadProcessor(const VadProcessorConfig& config);

  EffectKind kind() const override { return kKind; }

  // Takes the slot's block (if any), votes on it and queues it, then
  // releases the front of the queue into the slot as described above.
  // Allocates nothing once the queue has reached its length.
  void process(BlockSlot& slot) override;

  // {"type": "vad", "voice_activity": thresholds or null, "volume_gate":
  // thresholds or null, "buffer_size": queued blocks}.
  varn::json::JsonValue config() const override;

  // Replaces the whole configuration; the decision, the hangover, the
  // queue and the network carry on as they are.
  void set_config(const VadProcessorConfig& config);

  bool active() const { return active_; }
  uint32_t hold() const { return hold_; }
  size_t buffer_size() const { return queue_.size(); }

 private:
  // Casts both votes on `block`, queues it and updates the decision.
  void vote(AudioBlock block);
  bool voice_votes_silence(const AudioBlock& block, const SensitivityRange& range);
  bool level_votes_silence(const AudioBlock& block, const SensitivityRange& range) const;
  float threshold(const SensitivityRange& range) const {
    return active_ ? range.release_threshold : range.attack_threshold;
  }

  VadProcessorConfig config_;
  bool active_ = false;
  uint32_t hold_ = 0;  // hangover blocks left; meaningful while active
  BlockQueue queue_;
  vad_network::VoiceActivityNetwork network_;
};

}  // namespace oru::audio
