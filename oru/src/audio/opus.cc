/*
 * Wraps the libopus encoder and decoder in states that own a raw block sized by libopus and
 * initialised in place. create configures each one and fails with the name of the libopus call
 * that refused. The encoder turns 20 ms blocks into packets numbered from random starting points.
 * Each decode_next pops the decoder's own jitter buffer and plays, conceals or yields silence
 * according to what it gets. Both stats methods gather libopus GET queries into JSON, and the
 * decoder adds the jitter buffer's counters and position.
 */
#include "oru/src/audio/opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <climits>

#include "varn/common/src/random.h"

namespace oru::audio {
namespace {

using varn::json::JsonMember;
using varn::json::JsonObject;
using varn::json::JsonValue;

constexpr int kFecMode = 2;          // best effort; libopus 1.3 refuses it
constexpr int kFecModeFallback = 1;  // LBRR in every packet

// Four random bytes joined least significant first into one 32-bit value.
uint32_t random_u32() {
  uint8_t bytes[4];
  varn::fill_random(bytes);
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads the bits as signed, so 0xFFFFFFFF becomes -1 and 0x80000000 + 3600 becomes -2147480048.
JsonValue signed_32(uint32_t value) {
  return JsonValue::integer(static_cast<int32_t>(value));
}

// The value of a GET query, or null when libopus refuses it.
template <class Ctl, class Make>
JsonValue query(Ctl ctl, int request, Make make) {
  // Starts at 0, and a failed query gives null rather than this value.
  opus_int32 value = 0;
  if (ctl(request, &value) != OPUS_OK) return JsonValue::null();
  return make(value);
}

JsonValue integer(opus_int32 value) {
  return JsonValue::integer(value);
}

}  // namespace

std::string bandwidth_name(int32_t bandwidth) {
  switch (bandwidth) {
    case OPUS_BANDWIDTH_NARROWBAND:
      return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND:
      return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND:
      return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND:
      return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND:
      return "Fullband";
    default:
      // OPUS_AUTO and any value not listed both read as "Auto".
      return "Auto";
  }
}

std::string bitrate_name(int32_t bitrate) {
  if (bitrate == OPUS_AUTO) return "Auto";
  if (bitrate == OPUS_BITRATE_MAX) return "Max";
  // For example 24000 becomes "Bits(24000)".
  return "Bits(" + std::to_string(bitrate) + ")";
}

std::string signal_name(int32_t signal) {
  switch (signal) {
    case OPUS_SIGNAL_VOICE:
      return "Voice";
    case OPUS_SIGNAL_MUSIC:
      return "Music";
    default:
      return "Auto";
  }
}

// The encoder lives in this uninitialised byte block, and encoder() reinterprets its start as the
// libopus state.
OpusEncoderState::OpusEncoderState(size_t state_bytes) : state_(new unsigned char[state_bytes]) {}

::OpusEncoder* OpusEncoderState::encoder() const {
  return reinterpret_cast<::OpusEncoder*>(state_.get());
}

Result<OpusEncoderState, AudioError> OpusEncoderState::create(const OpusEncoderSettings& settings) {
  const int size = opus_encoder_get_size(static_cast<int>(kChannels));
  // A size of zero or less is reported as an internal error under the create call's name.
  if (size <= 0) return varn::Fail(AudioError::opus("opus_encoder_create", OPUS_INTERNAL_ERROR));
  OpusEncoderState state(static_cast<size_t>(size));
  ::OpusEncoder* enc = state.encoder();
  const int application =
      settings.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO;
  if (int rc = opus_encoder_init(enc, kSampleRateHz, static_cast<int>(kChannels), application);
      rc != OPUS_OK) {
    return varn::Fail(AudioError::opus("opus_encoder_create", rc));
  }
  // Any failure of best-effort FEC falls back to LBRR in every packet. Only a failure of that too
  // ends create.
  if (opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(kFecMode)) != OPUS_OK) {
    if (int rc = opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(kFecModeFallback)); rc != OPUS_OK) {
      return varn::Fail(AudioError::opus("opus_encoder_ctl(OPUS_SET_INBAND_FEC)", rc));
    }
  }
  // VBR off gives constant bitrate packets.
  if (int rc = opus_encoder_ctl(enc, OPUS_SET_VBR(0)); rc != OPUS_OK) {
    return varn::Fail(AudioError::opus("opus_encoder_ctl(OPUS_SET_VBR)", rc));
  }
  if (int rc = opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0)); rc != OPUS_OK) {
    return varn::Fail(AudioError::opus("opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", rc));
  }
  // Values beyond opus_int32 are handed on as the largest one, which
  // libopus refuses for the loss percentage as it would the value itself.
  const auto loss =
      static_cast<opus_int32>(std::min<uint32_t>(settings.packet_loss_perc, INT32_MAX));
  if (int rc = opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(loss)); rc != OPUS_OK) {
    return varn::Fail(AudioError::opus("opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", rc));
  }
  // The same clamp as the loss percentage, so values above INT32_MAX reach libopus as INT32_MAX.
  const auto bitrate = static_cast<opus_int32>(std::min<uint32_t>(settings.bitrate_bps, INT32_MAX));
  if (int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate)); rc != OPUS_OK) {
    return varn::Fail(AudioError::opus("opus_encoder_ctl(OPUS_SET_BITRATE)", rc));
  }
  // The signal hint follows the application choice: voice for VOIP, music otherwise.
  const int signal = settings.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC;
  if (int rc = opus_encoder_ctl(enc, OPUS_SET_SIGNAL(signal)); rc != OPUS_OK) {
    return varn::Fail(AudioError::opus("opus_encoder_ctl(OPUS_SET_SIGNAL)", rc));
  }
  // Stream id, time point and sequence number all start at random values, so none of them can be
  // predicted from the first packet.
  state.ssrc_id_ = random_u32();
  state.time_point_ = random_u32();
  state.sequence_number_ = random_u32();
  return state;
}

Result<varn::AudioPacket, AudioError> OpusEncoderState::encode(AudioBlock block) {
  const bool silent = block.silent();
  const int bytes =
      opus_encode_float(encoder(), block.samples().data(), static_cast<int>(kFramesPerBlock),
                        packet_.data(), static_cast<opus_int32>(packet_.size()));
  if (bytes < 0) return varn::Fail(AudioError::opus("opus_encode_float", bytes));
  varn::AudioPacket packet;
  // The payload points into packet_, which the next encode overwrites. The packet is only valid
  // until then.
  packet.payload = std::span<const uint8_t>(packet_.data(), static_cast<size_t>(bytes));
  // The sequence number increments after each encode and wraps at 2^32.
  packet.sequence_number = sequence_number_++;
  packet.time_point = time_point_;
  packet.ssrc_id = ssrc_id_;
  // A silent block marks its packet as the end of a spurt.
  packet.is_end_of_spurt = silent;
  return packet;
}

JsonValue OpusEncoderState::stats() const {
  ::OpusEncoder* enc = encoder();
  // Adapts opus_encoder_ctl to the two-argument shape that query calls.
  auto ctl = [enc](int request, opus_int32* value) {
    return opus_encoder_ctl(enc, request, value);
  };
  auto flag = [](opus_int32 v) { return JsonValue::boolean(v != 0); };
  auto named = [](std::string (*name)(int32_t)) {
    return [name](opus_int32 v) { return JsonValue::string(name(v)); };
  };
  opus_uint32 final_range = 0;
  // The final range is unsigned, so it is read directly instead of through query's opus_int32.
  const bool has_range = opus_encoder_ctl(enc, OPUS_GET_FINAL_RANGE(&final_range)) == OPUS_OK;
  JsonObject opus{
      {"bandwidth", query(ctl, OPUS_GET_BANDWIDTH_REQUEST, named(bandwidth_name))},
      {"bitrate", query(ctl, OPUS_GET_BITRATE_REQUEST, named(bitrate_name))},
      {"final_range", has_range ? JsonValue::uint(final_range) : JsonValue::null()},
      {"inband_fec", query(ctl, OPUS_GET_INBAND_FEC_REQUEST, integer)},
      {"lookahead", query(ctl, OPUS_GET_LOOKAHEAD_REQUEST, integer)},
      {"packet_loss_perc", query(ctl, OPUS_GET_PACKET_LOSS_PERC_REQUEST, integer)},
      {"sample_rate", query(ctl, OPUS_GET_SAMPLE_RATE_REQUEST, integer)},
      {"signal", query(ctl, OPUS_GET_SIGNAL_REQUEST, named(signal_name))},
      {"vbr", query(ctl, OPUS_GET_VBR_REQUEST, flag)},
      {"vbr_constraint", query(ctl, OPUS_GET_VBR_CONSTRAINT_REQUEST, flag)},
  };
  return JsonValue::object(JsonObject{
      {"is_silent", JsonValue::boolean(is_silent_)},
      {"opus", JsonValue::object(std::move(opus))},
      {"sequence_number", signed_32(sequence_number_)},
      {"timestamp", signed_32(time_point_)},
  });
}

// The jitter buffer is built from the optional log directory, and the decoder state lives in the
// byte block after it.
OpusDecoderState::OpusDecoderState(size_t state_bytes,
                                   std::optional<std::string> jitter_log_directory)
    : jitter_(std::move(jitter_log_directory)), state_(new unsigned char[state_bytes]) {}

::OpusDecoder* OpusDecoderState::decoder() const {
  return reinterpret_cast<::OpusDecoder*>(state_.get());
}

Result<OpusDecoderState, AudioError> OpusDecoderState::create(
    std::optional<std::string> jitter_log_directory) {
  const int size = opus_decoder_get_size(static_cast<int>(kChannels));
  // As with the encoder, a size of zero or less is reported as an internal error.
  if (size <= 0) return varn::Fail(AudioError::opus("opus_decoder_create", OPUS_INTERNAL_ERROR));
  OpusDecoderState state(static_cast<size_t>(size), std::move(jitter_log_directory));
  if (int rc = opus_decoder_init(state.decoder(), kSampleRateHz, static_cast<int>(kChannels));
      rc != OPUS_OK) {
    return varn::Fail(AudioError::opus("opus_decoder_create", rc));
  }
  return state;
}

namespace {

// Decodes 20 ms into `pcm` (1920 samples); no payload asks for concealment.
int decode(::OpusDecoder* dec, std::optional<std::span<const uint8_t>> payload, float* pcm,
           bool fec) {
  // Without a payload, libopus receives a null pointer and length 0 and conceals the frame.
  // Payloads larger than INT32_MAX are clamped to that size.
  const unsigned char* data = payload ? payload->data() : nullptr;
  const auto len =
      payload ? static_cast<opus_int32>(std::min<size_t>(payload->size(), INT32_MAX)) : 0;
  return opus_decode_float(dec, data, len, pcm, static_cast<int>(kFramesPerBlock), fec ? 1 : 0);
}

}  // namespace

Result<AudioBlock, AudioError> OpusDecoderState::decode_next() {
  AudioBlock block;
  // Exactly one pop per call, so each 20 ms block consumes one jitter slot.
  const JitterPop pop = jitter_.pop();
  int rc = 0;
  if (const auto* play = std::get_if<JitterPlay>(&pop)) {
    // Accelerated means a packet was dropped just before this one.
    if (play->accelerated) {
      // The packet before was dropped: its FEC data, carried here, primes
      // the decoder's state; the audio itself is not wanted.
      std::array<float, kSamplesPerBlock> scratch{};
      rc = decode(decoder(), play->payload, scratch.data(), true);
    }
    // The normal decode only runs if the FEC pass succeeded. rc stays 0 when there was no FEC
    // pass.
    if (rc >= 0) rc = decode(decoder(), play->payload, block.samples().data(), false);
  } else if (const auto* lost = std::get_if<JitterLost>(&pop)) {
    // With the next packet, its FEC data rebuilds the lost frame. Without it, a null payload makes
    // libopus conceal.
    rc = decode(decoder(), lost->next_payload, block.samples().data(), true);
  } else {
    // Silence leaves the decoder untouched and rc at 0, so it never fails.
    block.set_silent(true);
  }
  if (rc < 0) return varn::Fail(AudioError::opus("opus_decode_float", rc));
  return block;
}

JsonValue OpusDecoderState::stats() const {
  ::OpusDecoder* dec = decoder();
  auto ctl = [dec](int request, opus_int32* value) {
    return opus_decoder_ctl(dec, request, value);
  };
  opus_uint32 final_range = 0;
  const bool has_range = opus_decoder_ctl(dec, OPUS_GET_FINAL_RANGE(&final_range)) == OPUS_OK;
  JsonObject opus{
      {"bandwidth", query(ctl, OPUS_GET_BANDWIDTH_REQUEST,
                          [](opus_int32 v) { return JsonValue::string(bandwidth_name(v)); })},
      {"final_range", has_range ? JsonValue::uint(final_range) : JsonValue::null()},
      {"gain", query(ctl, OPUS_GET_GAIN_REQUEST, integer)},
      {"last_packet_duration", query(ctl, OPUS_GET_LAST_PACKET_DURATION_REQUEST, integer)},
      {"pitch", query(ctl, OPUS_GET_PITCH_REQUEST, integer)},
      {"sample_rate", query(ctl, OPUS_GET_SAMPLE_RATE_REQUEST, integer)},
  };
  // The counters come from the jitter buffer the decoder pops, so they cover every packet pushed
  // into this decoder.
  const JitterStats& s = jitter_.stats();
  auto counter = [](uint32_t v) { return JsonValue::uint(v); };
  JsonObject counters{
      {"audio_lost", counter(s.audio_lost)},
      {"audio_lost_fec", counter(s.audio_lost_fec)},
      {"audio_silence", counter(s.audio_silence)},
      {"audio_silence_accelerated", counter(s.audio_silence_accelerated)},
      {"audio_voice", counter(s.audio_voice)},
      {"audio_voice_accelerated", counter(s.audio_voice_accelerated)},
      {"packets_dropped", counter(s.packets_dropped)},
      {"packets_invalid", counter(s.packets_invalid)},
      {"packets_lost", counter(s.packets_lost)},
      {"packets_processed", counter(s.packets_processed)},
      {"packets_repeated", counter(s.packets_repeated)},
      {"packets_seen", counter(s.packets_seen)},
      {"packets_too_early", counter(s.packets_too_early)},
      {"packets_too_late", counter(s.packets_too_late)},
      {"rewinds", counter(s.rewinds)},
  };
  // Before any packet has played there is no sequence number, and the JSON field is null.
  const auto last = jitter_.last_sequence();
  return JsonValue::object(JsonObject{
      {"is_silent", JsonValue::boolean(!jitter_.talking())},
      {"jitter_buffer", JsonValue::object(std::move(counters))},
      {"opus", JsonValue::object(std::move(opus))},
      {"sequence_number", last ? signed_32(*last) : JsonValue::null()},
      {"timestamp", signed_32(jitter_.playout_point())},
  });
}

}  // namespace oru::audio
