/*
 * Defines the Python classes for the encoder and decoder configuration records and for the
 * position record. The encoder and decoder records get a constructor with keyword defaults and a
 * writable property per field. The encoder record also has two static presets. Position has no
 * constructor, so Python cannot instantiate it; its fields are read-only and it prints through a
 * repr. Each def() builds its ClassDef once, on the first call.
 */
#include "python/codec_config.h"

#include <optional>
#include <string>

#include "python/bind.h"
#include "python/float_text.h"

namespace kavo::py {
namespace {

// Names are matched to the constructor's parameters by position.
constexpr ArgumentSpec kNewEncoderConfig{
    "KavoAudioEncoderConfig",
    "__new__",
    {"sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc",
     "position_update_interval_ms"}};

// Default<T, v> supplies v when the argument is omitted, e.g. KavoAudioEncoderConfig() gives 48000
// Hz, mono, VoIP, 32000 bps, 15 percent loss and no periodic updates.
AudioEncoderConfig new_encoder_config(Default<uint32_t, 48000> sample_rate,
                                      Default<bool, false> stereo,
                                      Default<bool, true> application_voip,
                                      std::optional<uint32_t> bitrate_bps,
                                      Default<uint32_t, 15> packet_loss_perc,
                                      Default<uint64_t, 0> position_update_interval_ms) {
  // The bitrate follows `stereo` only here: a later change of `stereo` keeps it.
  uint32_t bitrate = bitrate_bps.value_or(stereo.value ? kStereoBitrateBps : kMonoBitrateBps);
  // Values are in AudioEncoderConfig's member order, which this initialiser depends on.
  return {sample_rate.value, stereo.value,           application_voip.value,
          bitrate,           packet_loss_perc.value, position_update_interval_ms.value};
}

constexpr ArgumentSpec kVoiceMono{"KavoAudioEncoderConfig", "voice_mono", {"sample_rate"}};
AudioEncoderConfig voice_mono(uint32_t sample_rate) {
  // The same values as the constructor defaults, except that sample_rate is required.
  return {sample_rate, false, true, kMonoBitrateBps, 15, 0};
}

constexpr ArgumentSpec kMusicStereo{"KavoAudioEncoderConfig", "music_stereo", {"sample_rate"}};
AudioEncoderConfig music_stereo(uint32_t sample_rate) {
  // Stereo, not VoIP, at 128000 bps.
  return {sample_rate, true, false, kStereoBitrateBps, 15, 0};
}

// field<> gives read-write properties, and writes are stored without range checks.
const Member kEncoderConfigMembers[] = {
    field<&AudioEncoderConfig::sample_rate>(
        "sample_rate", "Input sample rate in Hz (will be resampled internally)"),
    field<&AudioEncoderConfig::stereo>("stereo", "Whether input audio is stereo"),
    field<&AudioEncoderConfig::application_voip>(
        "application_voip", "Whether to optimize for voice (VoIP) or music/audio"),
    field<&AudioEncoderConfig::bitrate_bps>("bitrate_bps", "Target bitrate in bits per second"),
    field<&AudioEncoderConfig::packet_loss_perc>(
        "packet_loss_perc", "Expected packet loss percentage (for FEC tuning)"),
    field<&AudioEncoderConfig::position_update_interval_ms>(
        "position_update_interval_ms",
        "Interval in milliseconds at which positions are re-sent even without changes; 0 "
        "disables\n"
        "periodic updates so positions only go out when they change"),
    static_method<&voice_mono, kVoiceMono>("Create configuration optimized for mono voice."),
    static_method<&music_stereo, kMusicStereo>("Create configuration optimized for stereo "
                                               "music/audio."),
};

constexpr const char kEncoderConfigDoc[] = "Configuration for creating an KAVO audio encoder.";

constexpr ArgumentSpec kNewDecoderConfig{
    "KavoAudioDecoderConfig", "__new__", {"sample_rate", "stereo"}};

AudioDecoderConfig new_decoder_config(Default<uint32_t, 48000> sample_rate,
                                      Default<bool, false> stereo) {
  // Defaults give 48000 Hz mono output.
  return {sample_rate.value, stereo.value};
}

const Member kDecoderConfigMembers[] = {
    field<&AudioDecoderConfig::sample_rate>("sample_rate", "Output sample rate in Hz"),
    field<&AudioDecoderConfig::stereo>("stereo", "Whether output should be stereo"),
};

constexpr const char kDecoderConfigDoc[] = "Configuration for creating an KAVO audio decoder.";

std::string position_repr(const Position& position) {
  // channel is a uint8_t, which std::to_string prints as a number, e.g. "channel=3", not as a
  // character.
  return "KavoPosition(channel=" + std::to_string(position.channel) +
         ", x=" + format_f32(position.x) + ", y=" + format_f32(position.y) +
         ", z=" + format_f32(position.z) + ")";
}

// Read-only properties; x, y and z carry no docstring.
const Member kPositionMembers[] = {
    readonly<&Position::channel>("channel", "Channel index in range 0..=63"),
    readonly<&Position::x>("x", nullptr),
    readonly<&Position::y>("y", nullptr),
    readonly<&Position::z>("z", nullptr),
    repr<&position_repr>(),
};

}  // namespace

const ClassDef& PyClass<AudioEncoderConfig>::def() {
  static const ClassDef def = class_def<AudioEncoderConfig>(
      "kavo_voice.KavoAudioEncoderConfig", kEncoderConfigDoc, kEncoderConfigMembers,
      constructor<&new_encoder_config, kNewEncoderConfig>());
  return def;
}

const ClassDef& PyClass<AudioDecoderConfig>::def() {
  static const ClassDef def = class_def<AudioDecoderConfig>(
      "kavo_voice.KavoAudioDecoderConfig", kDecoderConfigDoc, kDecoderConfigMembers,
      constructor<&new_decoder_config, kNewDecoderConfig>());
  return def;
}

const ClassDef& PyClass<Position>::def() {
  // With no constructor the class refuses instantiation, so positions only come from wrap().
  static const ClassDef def = class_def<Position>(
      "kavo_voice.KavoPosition", "A 3D position on a channel, as carried in a datagram header.",
      kPositionMembers);
  return def;
}

}  // namespace kavo::py
