/*
 * Turns pushed samples into media datagrams in two stages. push sends samples through the guard
 * and the ingress resampler and appends each finished block to the queue. pop drains that queue
 * through the effect pipeline until one block is due for Opus, then decides whether a datagram
 * goes out at all: audio when a block was encoded, otherwise a position update when the timer is
 * due or positions changed. Every datagram is written into one reused buffer, and pop returns a
 * span into it. Positions live in a fixed array kept sorted by channel, with num_positions_
 * counting the used prefix.
 */
#include "oru/src/audio/encoder.h"

#include <algorithm>
#include <utility>

#include "varn/common/src/datagram/room_datagram.h"
#include "varn/common/src/msgpack/writer.h"

namespace oru::audio {

using varn::json::JsonMember;
using varn::json::JsonValue;

Result<Encoder, EncoderError> Encoder::create(uint32_t peer_id, const EncoderConfig& config,
                                              Clock::time_point now) {
  // The rate is checked before any Opus encoder is built, so a bad rate fails without touching
  // libopus.
  if (auto rate = check_sample_rate(config.sample_rate_hz); !rate) {
    return varn::Fail(EncoderError{rate.error()});
  }
  auto opus = OpusEncoderState::create(config.opus);
  if (!opus) return varn::Fail(EncoderError{opus.error()});
  return Encoder(peer_id, config, std::move(*opus), now);
}

Encoder::Encoder(uint32_t peer_id, const EncoderConfig& config, OpusEncoderState opus,
                 Clock::time_point now)
    : ingress_(config.sample_rate_hz, config.stereo),
      timer_(config.position_update_interval_ms, now),
      opus_(std::move(opus)),
      pipeline_(EffectPipeline::create()),
      peer_id_(peer_id) {
  // num_positions_ starts at 1, so slot 0 must hold channel 0's default position from the start.
  positions_[0] = varn::default_position(0);
  // Reserving the full size here lets each pop's clear() keep this capacity, so steady encoding
  // does not allocate.
  datagram_.reserve(kDatagramBufferBytes);
}

Result<void, EncoderError> Encoder::push(std::span<const float> samples, double beyond_float_peak,
                                         Clock::time_point now) {
  // The check runs before the guard, so a refused push queues nothing. For example, 1921 stereo
  // samples end in a lone left sample.
  if (stereo() && samples.size() % 2 != 0) {
    return varn::Fail(EncoderError{OddStereoInput{samples.size()}});
  }
  guard_.pass(
      samples,
      [this](std::span<const float> usable) {
        while (auto block = ingress_.push(usable)) queue_.push_back(std::move(*block));
      },
      now, beyond_float_peak);
  return {};
}

// A block leaves this loop in one of four ways: it fails in the pipeline, it is held back with no
// time advance, it is dropped as repeated silence after the time advance, or it is returned for
// encoding.
Result<std::optional<AudioBlock>, EncoderError> Encoder::next_block_to_encode() {
  while (!queue_.empty()) {
    // The block is popped before processing, so a pipeline failure loses only this block.
    auto processed = pipeline_->process_block(queue_.pop_front());
    if (!processed) return varn::Fail(EncoderError{std::move(processed).error()});
    if (!*processed) continue;  // held back by an effect: the time point stays
    opus_.advance_time_point();
    if ((*processed)->silent()) {
      if (opus_.is_silent()) continue;  // silence goes unsent after the spurt's end
      // This first silent block after voice is returned, and encoding it marks the spurt's end.
      opus_.set_silent(true);
    } else {
      opus_.set_silent(false);
    }
    return std::move(*processed);
  }
  return std::optional<AudioBlock>();
}

Result<std::optional<std::span<const uint8_t>>, EncoderError> Encoder::pop(Clock::time_point now) {
  using Popped = std::optional<std::span<const uint8_t>>;
  // With an empty queue nothing is looked at, not even the timer; a pending positions_changed_
  // stays set for a later pop.
  if (queue_.empty()) return Popped();
  const varn::DatagramHeader header{peer_id_, varn::PositionList(positions())};

  auto block = next_block_to_encode();
  if (!block) return varn::Fail(std::move(block).error());
  std::optional<varn::AudioPacket> packet;
  if (*block) {
    auto encoded = opus_.encode(std::move(**block));
    if (!encoded) return varn::Fail(EncoderError{encoded.error()});
    packet = *encoded;
  }

  // Reading and clearing the flag together means a change is reported by exactly one datagram.
  const bool changed = std::exchange(positions_changed_, false);
  if (!timer_.due(now) && !packet && !changed) return Popped();

  // clear() keeps the reserved capacity; the writer below is capped at the same size, so an
  // oversized datagram fails as EncodeFailed.
  datagram_.clear();
  varn::append_room_datagram_prefix(0, datagram_);  // a room's session is stream 0
  varn::msgpack::MsgpackWriter writer(datagram_, varn::msgpack::RecordForm::kMap,
                                      kDatagramBufferBytes);
  const varn::MediaDatagram datagram =
      packet ? varn::MediaDatagram(varn::AudioDatagram{header, *packet})
             : varn::MediaDatagram(varn::PositionUpdateDatagram{header});
  if (auto written = varn::encode_media_datagram(datagram, writer); !written) {
    return varn::Fail(EncoderError{EncodeFailed{written.error()}});
  }
  // The span points into datagram_, so the next pop overwrites what it shows.
  return Popped(datagram_);
}

Result<void, EncoderError> Encoder::set_position(const varn::Position& position) {
  auto* end = positions_.begin() + num_positions_;
  // Binary search works because positions_ stays sorted. For example, with channels {0, 5, 9},
  // setting channel 3 finds the 5.
  auto* at = std::lower_bound(positions_.begin(), end, position.channel,
                              [](const varn::Position& p, uint8_t c) { return p.channel < c; });
  if (at != end && at->channel == position.channel) {
    *at = position;
  } else {
    // The full check comes before the shift, since move_backward writes one slot past end.
    if (num_positions_ == positions_.size()) {
      return varn::Fail(EncoderError{PositionLimit{positions_.size()}});
    }
    // Continuing the example, 5 and 9 move one slot right, 3 goes in their place, and the count
    // becomes 4.
    std::move_backward(at, end, end + 1);
    *at = position;
    ++num_positions_;
  }
  // With a periodic timer, changes simply ride on the next scheduled update.
  if (!timer_.periodic()) positions_changed_ = true;
  return {};
}

void Encoder::clear_position(uint8_t channel) {
  auto* end = positions_.begin() + num_positions_;
  auto* at = std::find_if(positions_.begin(), end,
                          [&](const varn::Position& p) { return p.channel == channel; });
  if (at != end) {
    std::move(at + 1, end, at);
    --num_positions_;
  }
  // The flag is set even when the channel had no entry.
  if (!timer_.periodic()) positions_changed_ = true;
}

Result<JsonValue, PipelineError> Encoder::stats() const {
  auto pipeline = pipeline_->dump();
  if (!pipeline) return varn::Fail(std::move(pipeline).error());
  return JsonValue::object({
      {"encoder", opus_.stats()},
      {"pipeline", std::move(*pipeline)},
      {"queue", JsonValue::object({{"entries", JsonValue::uint(queue_.size())},
                                   {"size", JsonValue::uint(queue_.size() * kSamplesPerBlock)}})},
      {"sample_rate", JsonValue::uint(sample_rate_hz())},
      {"stereo", JsonValue::boolean(stereo())},
  });
}

}  // namespace oru::audio
