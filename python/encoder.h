// KavoEncoder: captured samples in, media datagrams out. An encoder belongs
// to the Python thread that created it.
#pragma once

#include "oru/src/audio/encoder.h"
#include "python/class.h"

namespace kavo::py {

struct Encoder {
  oru::audio::Encoder encoder;
  // The silent state returned with the previous datagram, for silence_changed.
  bool last_reported_silent = true;
};

template <>
struct PyClass<Encoder> {
  static const ClassDef& def();
  static constexpr const char* kThreadBoundName = "kavo_voice::encoder::KavoEncoder";
};

}  // namespace kavo::py
