/*
 * Turns one peer's room datagrams into output samples. push accepts only session 0's one-byte
 * prefix, reads the media datagram, keeps the header's peer id and positions, and queues audio
 * packets in the Opus state's jitter buffer. pop checks the requested count, then lets the egress
 * resampler pull blocks through next_block. next_block decodes one block and runs it through the
 * effect pipeline. create checks the output rate before building the Opus state, so a bad rate
 * fails without one.
 */
#include "oru/src/audio/decoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "varn/base/src/overloaded.h"
#include "varn/common/src/datagram/room_datagram.h"

namespace oru::audio {

using varn::json::JsonValue;

namespace {

DecoderError decode_failed(std::string detail) {
  return DecoderError{DecodeFailed{std::move(detail)}};
}

// The refusal of bytes without session 0's one-byte prefix says what they
// are not in words a program understands: a voice datagram starts with
// 0x00, and anything else (text, raw audio, a datagram of another
// session) starts otherwise.
DecoderError not_a_voice_datagram(std::span<const uint8_t> datagram) {
  constexpr std::string_view kFrameId = "h3 frame id must be zero: ";
  // Empty input has no first byte to quote.
  if (datagram.empty()) {
    return decode_failed(std::string(kFrameId) + "empty bytes are not a voice datagram");
  }
  std::array<char, 8> first{};
  // "0x%02x" of one byte needs at most 4 characters plus the terminator; for example, byte 1
  // prints "0x01" and byte 0xff prints "0xff".
  std::snprintf(first.data(), first.size(), "0x%02x", datagram[0]);
  return decode_failed(std::string(kFrameId) +
                       "these bytes are not a voice datagram (one starts with 0x00, these with " +
                       first.data() + ")");
}

}  // namespace

Result<Decoder, DecoderError> Decoder::create(const DecoderConfig& config,
                                              std::optional<std::string> jitter_log_directory) {
  // For example, 100 Hz fails here with kSampleRate, which reads "sample rate 100 Hz is out of
  // range (188 to 12288000 Hz)".
  if (auto rate = check_sample_rate(config.sample_rate_hz); !rate) {
    return varn::Fail(DecoderError{rate.error()});
  }
  auto opus = OpusDecoderState::create(std::move(jitter_log_directory));
  if (!opus) return varn::Fail(DecoderError{opus.error()});
  return Decoder(config, std::move(*opus));
}

Decoder::Decoder(const DecoderConfig& config, OpusDecoderState opus)
    : opus_(std::move(opus)),
      egress_(config.sample_rate_hz, config.stereo),
      pipeline_(EffectPipeline::create()) {}

Result<bool, DecoderError> Decoder::push(std::span<const uint8_t> datagram) {
  // Only session 0's prefix, and only in its one-byte form.
  const auto room = varn::split_room_datagram(datagram);
  // A prefix that is missing or cut short is refused before any media decoding. So is any prefix
  // other than session 0's exact one-byte form, including the two-byte encoding of 0.
  if (!room || !std::ranges::equal(room->prefix, varn::kSessionZeroPrefix)) {
    return varn::Fail(not_a_voice_datagram(datagram));
  }
  auto decoded = varn::decode_media_datagram(room->media);
  if (!decoded) return varn::Fail(decode_failed(to_string(decoded.error())));

  const varn::DatagramHeader* header = nullptr;
  const varn::AudioPacket* audio = nullptr;
  // Socket data and unknown kinds both leave `header` null, but socket data must fail while
  // unknown kinds are accepted. The flag tells the two apart.
  bool socket = false;
  std::visit(varn::Overloaded{
                 [&](const varn::PositionUpdateDatagram& d) { header = &d.header; },
                 [&](const varn::AudioDatagram& d) {
                   header = &d.header;
                   audio = &d.audio;
                 },
                 [&](const varn::SocketDatagram&) { socket = true; },
                 [&](const varn::UnknownDatagram&) {},
             },
             *decoded);
  if (socket) return varn::Fail(decode_failed("not a media datagram"));
  // Unknown kind: accepted, no state touched, reported as unchanged.
  if (header == nullptr) return false;

  // Compared before the overwrite, so the result describes this datagram against the previous one.
  const bool changed = !(header->positions == positions_);
  peer_id_ = header->peer_id;
  positions_ = header->positions;
  if (audio != nullptr) {
    ssrc_id_ = audio->ssrc_id;
    // Audio packets enter with no QoS data and the fixed kDecoderRttHint; position updates never
    // reach the jitter buffer.
    opus_.jitter().push(JitterPacket{.qos = std::nullopt,
                                     .full_rtt_hint = kDecoderRttHint,
                                     .payload = audio->payload,
                                     .ssrc_id = audio->ssrc_id,
                                     .sequence_number = audio->sequence_number,
                                     .time_point = audio->time_point,
                                     .is_end_of_spurt = audio->is_end_of_spurt});
  }
  return changed;
}

Result<std::optional<AudioBlock>, AudioError> Decoder::next_block() {
  auto block = opus_.decode_next();
  if (!block) return varn::Fail(block.error());
  auto processed = pipeline_->process_block(std::move(*block));
  // Processing fails only on a poisoned pipeline.
  if (!processed) return varn::Fail(AudioError::pipeline_poisoned());
  return std::move(*processed);
}

uint64_t Decoder::max_pop_samples() const {
  // Widened to 64 bits before multiplying. For example, 60 s × 44100 Hz × 2 channels gives
  // 5,292,000 samples.
  return uint64_t{kMaxPopSeconds} * sample_rate_hz() * (stereo() ? 2 : 1);
}

Result<void, DecoderError> Decoder::check_pop(uint64_t num_samples) const {
  // The parity check comes first, so an odd stereo count is OddStereoCount even when it is also
  // too long.
  if (stereo() && num_samples % 2 != 0) return varn::Fail(DecoderError{OddStereoCount{}});
  if (num_samples > max_pop_samples()) {
    return varn::Fail(DecoderError::pop_too_long(num_samples, max_pop_samples()));
  }
  return {};
}

Result<bool, DecoderError> Decoder::pop(std::span<float> out) {
  // Refused before the resampler pulls anything, so a bad count consumes no decoded blocks.
  if (auto fits = check_pop(out.size()); !fits) return varn::Fail(std::move(fits).error());
  auto silent = egress_.pull(out, [this] { return next_block(); });
  // Any pull failure (Opus, converter, stall or poisoned pipeline) becomes DecodeFailed carrying
  // that error's text.
  if (!silent) return varn::Fail(decode_failed(to_string(silent.error())));
  return *silent;
}

uint64_t Decoder::active_channels() const {
  uint64_t mask = 0;
  // Example: channels 0 and 5 give 1 | 32 = 33. A channel of 64 or more would shift past the
  // mask's width.
  for (const varn::Position& position : positions()) mask |= uint64_t{1} << position.channel;
  return mask;
}

Result<JsonValue, PipelineError> Decoder::stats() const {
  // The dump is the only step that can fail; its error is passed on unchanged.
  auto pipeline = pipeline_->dump();
  if (!pipeline) return varn::Fail(std::move(pipeline).error());
  return JsonValue::object({
      {"decoder", opus_.stats()},
      {"pipeline", std::move(*pipeline)},
      {"sample_rate", JsonValue::uint(sample_rate_hz())},
      {"stereo", JsonValue::boolean(stereo())},
  });
}

}  // namespace oru::audio
