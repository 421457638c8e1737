// Configuration records of the audio encoder and decoder, and the position
// record of decoded datagrams: KavoAudioEncoderConfig, KavoAudioDecoderConfig,
// KavoPosition. The records check no ranges; the encoder and decoder do.
#pragma once

#include <cstdint>

#include "python/class.h"

namespace kavo::py {

inline constexpr uint32_t kMonoBitrateBps = 32000;
inline constexpr uint32_t kStereoBitrateBps = 128000;

struct AudioEncoderConfig {
  uint32_t sample_rate = 48000;  // Hz of the pushed samples
  bool stereo = false;
  bool application_voip = true;
  uint32_t bitrate_bps = kMonoBitrateBps;  // resolved once from `stereo` when not given
  uint32_t packet_loss_perc = 15;
  uint64_t position_update_interval_ms = 0;  // 0: positions only go out when they change
};

struct AudioDecoderConfig {
  uint32_t sample_rate = 48000;  // Hz of the popped samples
  bool stereo = false;
};

// A position on a channel as carried in a datagram header.
struct Position {
  uint8_t channel = 0;  // 0..=63
  float x = 0;
  float y = 0;
  float z = 0;
};

template <>
struct PyClass<AudioEncoderConfig> {
  static const ClassDef& def();
};
template <>
struct PyClass<AudioDecoderConfig> {
  static const ClassDef& def();
};
template <>
struct PyClass<Position> {
  static const ClassDef& def();
};

}  // namespace kavo::py
