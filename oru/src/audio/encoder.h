// Encoder: the program's captured samples in, media datagrams out.
//
// Samples of the caller's rate and layout are cut into 20 ms blocks of 48
// kHz stereo and queued; each pop runs queued blocks through the effect
// pipeline until one is to be encoded, encodes it with Opus and packs it
// with the sender's peer id and channel positions into a media datagram.
// Silence ends a talk spurt: the first silent block after voice is encoded
// (marked as the spurt's end), later ones are dropped, though the stream's
// time point still advances for each. Positions also go out without audio
// when they change or, with an interval configured, periodically.
//
// Samples enter through a SampleGuard (non-finite ones count as 0, the rest
// are limited to +-kSampleLimit, both warned).
//
// Not thread-safe: one owner calls everything. The pipeline has its own
// lock, so other threads may change its effects between pops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "oru/src/audio/block_queue.h"
#include "oru/src/audio/encoder_error.h"
#include "oru/src/audio/opus.h"
#include "oru/src/audio/pipeline/effect_pipeline.h"
#include "oru/src/audio/position_timer.h"
#include "oru/src/audio/resampler.h"
#include "oru/src/audio/sample_guard.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"
#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/position.h"

namespace oru::audio {

struct EncoderConfig {
  uint32_t sample_rate_hz = kSampleRateHz;  // of the pushed samples
  bool stereo = false;                      // pushed samples interleave L, R
  OpusEncoderSettings opus;
  uint64_t position_update_interval_ms = 0;  // 0: positions go out only when they change
};

// Room for the largest datagram the encoder builds: the varint, a header of
// 12 positions and an Opus packet.
inline constexpr size_t kDatagramBufferBytes = 2048;

class Encoder {
 public:
  using Clock = PositionTimer::Clock;

  // `peer_id` is written into every datagram (0 lets the room fill in its
  // own). Positions start as channel 0 at the origin; the pipeline starts
  // empty; `now` starts the position timer.
  // Errors: AudioError kSampleRate for a rate no converter takes
  // (check_sample_rate); AudioError from creating the Opus encoder (a packet
  // loss percentage above 100, a bitrate of 0).
  static Result<Encoder, EncoderError> create(uint32_t peer_id, const EncoderConfig& config,
                                              Clock::time_point now = Clock::now());

  // Queues every block the samples complete, after the guard; the rest
  // waits for the next push. `beyond_float_peak` is the guard's (the
  // largest magnitude the program gave beyond the float range, held in
  // `samples` as the largest float). Errors: OddStereoInput for stereo
  // samples of an odd count, which would shift left into right for the rest
  // of the stream (nothing is queued).
  Result<void, EncoderError> push(std::span<const float> samples, double beyond_float_peak = 0.0,
                                  Clock::time_point now = Clock::now());

  // The next datagram (valid until the next pop), or nothing when the queue
  // is empty or nothing is to be sent: see the file comment.
  // Errors: PipelineError (the failing block is lost, the rest of the queue
  // stays); AudioError from opus_encode_float (the block is lost, the time
  // point has moved); EncodeFailed.
  Result<std::optional<std::span<const uint8_t>>, EncoderError> pop(
      Clock::time_point now = Clock::now());

  // Sets the channel's coordinates (the channel must be below 64), adding
  // it in channel order when new. Errors: PositionLimit(12) for a
  // thirteenth channel (nothing changes).
  Result<void, EncoderError> set_position(const varn::Position& position);
  // Removes the channel's entry if there is one; the last may go too.
  void clear_position(uint8_t channel);

  // {"encoder": Opus stats, "pipeline": the pipeline dump, "queue":
  // {"entries", "size"}, "sample_rate", "stereo"}.
  // Errors: kLockPoisoned from the pipeline's dump.
  Result<varn::json::JsonValue, PipelineError> stats() const;

  const std::shared_ptr<EffectPipeline>& pipeline() const { return pipeline_; }
  uint32_t sample_rate_hz() const { return ingress_.sample_rate_hz(); }
  bool stereo() const { return ingress_.stereo(); }
  // True until voice has been encoded, and again after a spurt's end.
  bool is_silent() const { return opus_.is_silent(); }
  std::span<const varn::Position> positions() const { return {positions_.data(), num_positions_}; }

 private:
  Encoder(uint32_t peer_id, const EncoderConfig& config, OpusEncoderState opus,
          Clock::time_point now);

  // The next block to encode with the stream state advanced for it, or
  // nothing once the queue is used up.
  Result<std::optional<AudioBlock>, EncoderError> next_block_to_encode();

  SampleGuard guard_{"capture"};
  IngressResampler ingress_;
  BlockQueue queue_;
  PositionTimer timer_;
  OpusEncoderState opus_;
  std::shared_ptr<EffectPipeline> pipeline_;
  uint32_t peer_id_;
  std::array<varn::Position, varn::kMaxDatagramPositions> positions_{};  // sorted by channel
  size_t num_positions_ = 1;
  bool positions_changed_ = false;
  std::vector<uint8_t> datagram_;  // capacity kDatagramBufferBytes, reused by every pop
};

}  // namespace oru::audio
