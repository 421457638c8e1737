// Decoder: one remote peer's media datagrams in, the program's samples out.
//
// Each pushed datagram is read, its peer id and channel positions kept, and
// its audio packet handed to the jitter buffer. Each pop produces exactly
// the number of samples asked for, in the configured rate and layout: 20 ms
// blocks played, rebuilt from FEC data or concealed by Opus, or silence when
// nothing is buffered, each run through the effect pipeline.
//
// A decoder does not check the sender: it takes peer id, stream id and
// positions from whatever datagram came last. Not thread-safe: one owner
// calls everything; the pipeline has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "oru/src/audio/decoder_error.h"
#include "oru/src/audio/opus.h"
#include "oru/src/audio/pipeline/effect_pipeline.h"
#include "oru/src/audio/resampler.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"
#include "varn/common/src/datagram/media_datagram.h"

namespace oru::audio {

struct DecoderConfig {
  uint32_t sample_rate_hz = kSampleRateHz;  // of the popped samples
  bool stereo = false;
};

class Decoder {
 public:
  // Errors: AudioError kSampleRate for a rate no converter takes
  // (check_sample_rate); AudioError "opus_decoder_create". With `jitter_log_directory`
  // the jitter buffer logs every pop there.
  static Result<Decoder, DecoderError> create(const DecoderConfig& config,
                                              std::optional<std::string> jitter_log_directory =
                                                  JitterBuffer::log_directory_from_environment());

  // Takes one datagram as the room delivers it (leading varint included).
  // Returns whether the channel positions differ from the last datagram's.
  // Position updates and audio replace peer id and positions; audio also
  // the stream id, and its packet goes to the jitter buffer. Unknown kinds
  // change nothing. Errors (nothing changes): DecodeFailed with "h3 frame
  // id must be zero: " and why the bytes are no voice datagram (empty, or
  // the first byte they have instead of 0), the reader's text, or "not a
  // media datagram" (socket data).
  Result<bool, DecoderError> push(std::span<const uint8_t> datagram);

  // Whether one pop may give `num_samples`: a player pops a block at a time,
  // and a count far beyond that is a mistake whose buffer alone could take
  // the process's memory, so it is refused before anything is allocated.
  // Errors: OddStereoCount for an odd count in stereo; PopTooLong beyond
  // max_pop_samples().
  Result<void, DecoderError> check_pop(uint64_t num_samples) const;
  // kMaxPopSeconds of output at the configured rate and channel count.
  uint64_t max_pop_samples() const;

  // Fills all of `out` and returns whether every block that contributed
  // was silent. Errors: check_pop's for out.size() (nothing is done);
  // DecodeFailed with the text of an Opus, converter, stalled or
  // poisoned-pipeline failure (what the pop took is gone).
  Result<bool, DecoderError> pop(std::span<float> out);

  // Bit c set for each channel c in the last datagram's positions.
  uint64_t active_channels() const;
  std::span<const varn::Position> positions() const { return positions_.view(); }
  uint32_t peer_id() const { return peer_id_; }
  uint32_t ssrc_id() const { return ssrc_id_; }
  // False only while the jitter buffer plays a talk spurt.
  bool is_silent() const { return !opus_.jitter().talking(); }
  uint32_t sample_rate_hz() const { return egress_.sample_rate_hz(); }
  bool stereo() const { return egress_.stereo(); }
  const std::shared_ptr<EffectPipeline>& pipeline() const { return pipeline_; }

  // {"decoder": Opus and jitter buffer stats, "pipeline": the pipeline dump,
  // "sample_rate", "stereo"}. Errors: kLockPoisoned from the pipeline's dump.
  Result<varn::json::JsonValue, PipelineError> stats() const;

 private:
  Decoder(const DecoderConfig& config, OpusDecoderState opus);

  // The egress resampler's block source: the next decoded block through
  // the effects.
  Result<std::optional<AudioBlock>, AudioError> next_block();

  OpusDecoderState opus_;
  EgressResampler egress_;
  std::shared_ptr<EffectPipeline> pipeline_;
  uint32_t peer_id_ = 0;
  uint32_t ssrc_id_ = 0;
  varn::PositionList positions_;
};

}  // namespace oru::audio
