// KavoDecoder: one remote peer's datagrams in, the program's samples out. A
// decoder belongs to the Python thread that created it.
#pragma once

#include "oru/src/audio/decoder.h"
#include "python/class.h"

namespace kavo::py {

struct Decoder {
  oru::audio::Decoder decoder;
};

template <>
struct PyClass<Decoder> {
  static const ClassDef& def();
  static constexpr const char* kThreadBoundName = "kavo_voice::decoder::KavoDecoder";
};

}  // namespace kavo::py
