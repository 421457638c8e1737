// AudioBlock: the unit of all audio processing, 20 ms of 48 kHz stereo.
//
// A block owns one fixed array of 1920 interleaved samples and moves from
// stage to stage without copying them. Arrays are recycled through a small
// process-wide free list, so making and dropping blocks in steady state
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace oru::audio {

inline constexpr uint32_t kSampleRateHz = 48000;
inline constexpr size_t kChannels = 2;
inline constexpr size_t kFramesPerBlock = 960;
inline constexpr size_t kSamplesPerBlock = kFramesPerBlock * kChannels;  // 1920

// Mono enters the stereo blocks as each sample times 1/sqrt(2) on both
// channels and leaves as (left * sqrt(2) + right * sqrt(2)) * 0.5, both
// factors rounded to f32 (0x3F3504F3, 0x3FB504F3).
inline constexpr float kMonoToStereoGain = 0.70710677f;
inline constexpr float kStereoToMonoGain = 1.4142135f;

class AudioBlock {
 public:
  // A fresh block: 1920 zero samples, not silent.
  AudioBlock();
  ~AudioBlock();
  AudioBlock(AudioBlock&& other) noexcept : storage_(other.storage_) { other.storage_ = nullptr; }
  AudioBlock& operator=(AudioBlock&& other) noexcept;
  AudioBlock(const AudioBlock&) = delete;
  AudioBlock& operator=(const AudioBlock&) = delete;

  // Interleaved left/right samples, nominally in -1..1. A moved-from block
  // has none: using it is a programming error.
  std::span<float, kSamplesPerBlock> samples();
  std::span<const float, kSamplesPerBlock> samples() const;

  // Set for blocks that carry no voice (the voice activity effect, decoded
  // silence); false at creation.
  bool silent() const;
  void set_silent(bool silent);

  struct Storage;

 private:
  Storage* storage_;
};

}  // namespace oru::audio
