// libopus at 48000 Hz, two channels, one 20 ms block per packet.
//
// The encoder side also carries the outgoing stream's state: stream id,
// time point, sequence number and silent flag. The decoder side pairs the
// libopus decoder with the jitter buffer: each call yields the next block by
// playing the packet the buffer releases, rebuilding a lost one from the
// forward error correction data of the next packet, concealing a loss or
// producing silence. libopus's state lives inside these objects (sized with
// get_size, set up with init), so libopus itself allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "oru/src/audio/audio_error.h"
#include "oru/src/audio/block.h"
#include "oru/src/audio/jitter.h"
#include "varn/base/src/json/value.h"
#include "varn/base/src/result.h"
#include "varn/common/src/datagram/media_datagram.h"

struct OpusEncoder;
struct OpusDecoder;

namespace oru::audio {

using varn::Result;

// The most bytes one encoded packet may take.
inline constexpr size_t kMaxPacketBytes = 1270;

// Dump names of libopus settings.
std::string bandwidth_name(int32_t bandwidth);  // "Narrowband" ... "Fullband", else "Auto"
std::string bitrate_name(int32_t bitrate);      // "Auto", "Max" or "Bits(32000)"
std::string signal_name(int32_t signal);        // "Voice", "Music", else "Auto"

struct OpusEncoderSettings {
  bool application_voip = true;  // VoIP application and voice signal, else audio and music
  uint32_t packet_loss_perc = 15;
  uint32_t bitrate_bps = 32000;
};

class OpusEncoderState {
 public:
  // Creates the encoder at constant bitrate with in-band FEC (mode 2 where
  // libopus has it, else mode 1; libopus 1.3 knows only 1) and draws a
  // random stream id, time point and sequence number, in that order.
  // Errors: kOpus naming the first call that failed, e.g.
  // "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)" for a percentage above 100
  // or "opus_encoder_ctl(OPUS_SET_BITRATE)" for a bitrate of 0.
  static Result<OpusEncoderState, AudioError> create(const OpusEncoderSettings& settings);

  // Encodes the block's 960 stereo frames. The packet's payload lies in
  // this object's buffer until the next encode; it carries the current
  // sequence number (which then goes up by one, wrapping), the current time
  // point, the stream id, and the block's silent flag as the end of a talk
  // spurt. Errors: kOpus "opus_encode_float" (the sequence number stays).
  Result<varn::AudioPacket, AudioError> encode(AudioBlock block);

  // The stream's clock moves one block on for every block that leaves the
  // effects, encoded or not.
  void advance_time_point() { time_point_ += kTicksPerBlock; }

  uint32_t ssrc_id() const { return ssrc_id_; }
  uint32_t time_point() const { return time_point_; }
  uint32_t sequence_number() const { return sequence_number_; }
  bool is_silent() const { return is_silent_; }
  void set_silent(bool silent) { is_silent_ = silent; }

  // {"is_silent", "opus": {libopus settings}, "sequence_number",
  // "timestamp"}, keys sorted; a failed query shows null.
  varn::json::JsonValue stats() const;

 private:
  explicit OpusEncoderState(size_t state_bytes);
  ::OpusEncoder* encoder() const;

  std::unique_ptr<unsigned char[]> state_;  // libopus's encoder
  uint32_t ssrc_id_ = 0;
  uint32_t time_point_ = 0;
  uint32_t sequence_number_ = 0;
  bool is_silent_ = true;
  std::array<uint8_t, kMaxPacketBytes> packet_{};
};

class OpusDecoderState {
 public:
  // The libopus decoder and a fresh jitter buffer, logging to
  // `jitter_log_directory` when one is given.
  // Errors: kOpus "opus_decoder_create".
  static Result<OpusDecoderState, AudioError> create(
      std::optional<std::string> jitter_log_directory =
          JitterBuffer::log_directory_from_environment());

  JitterBuffer& jitter() { return jitter_; }
  const JitterBuffer& jitter() const { return jitter_; }

  // Pops the jitter buffer and makes the next block: a played packet
  // (after a discarded FEC decode of it when the buffer has just dropped
  // the packet before it), a lost one rebuilt from the next packet's FEC
  // data or concealed, or silence (all zeros, marked silent). A packet
  // shorter than 20 ms leaves the rest of the block zero.
  // Errors: kOpus "opus_decode_float"; the packet is gone from the buffer.
  Result<AudioBlock, AudioError> decode_next();

  // {"is_silent", "jitter_buffer": {the 15 counters}, "opus": {libopus
  // values}, "sequence_number" (null before a packet played),
  // "timestamp"}, keys sorted; a failed query shows null.
  varn::json::JsonValue stats() const;

 private:
  OpusDecoderState(size_t state_bytes, std::optional<std::string> jitter_log_directory);
  ::OpusDecoder* decoder() const;

  JitterBuffer jitter_;
  std::unique_ptr<unsigned char[]> state_;  // libopus's decoder
};

}  // namespace oru::audio
