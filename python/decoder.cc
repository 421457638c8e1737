/*
 * Binds oru::audio::Decoder to Python as KavoDecoder, one decoder for each remote peer.
 * `new_decoder` builds it from an AudioDecoderConfig, `push` feeds in one received datagram, and
 * `pop` returns a fixed number of decoded samples with a silence flag. The position, dump and
 * property readers only read the state left by the most recent push. Each failing step returns
 * PyResult's failure, with library errors turned into Python exceptions by kavo_error.
 * `kDecoderMembers` ties each function to its ArgumentSpec and docstring, and `def()` builds the
 * class once from them.
 */
#include "python/decoder.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "python/bind.h"
#include "python/codec_config.h"
#include "python/convert.h"
#include "python/json_convert.h"
#include "python/logging.h"
#include "python/pipeline.h"

namespace kavo::py {
namespace {

PyResult<Decoder> new_decoder(AudioDecoderConfig config) {
  follow_python_logging();
  auto decoder = oru::audio::Decoder::create({config.sample_rate, config.stereo});
  // A failed create becomes a Python exception instead of a decoder.
  if (!decoder) return varn::Fail(kavo_error(decoder.error()));
  return Decoder{std::move(*decoder)};
}

PyResult<bool> push(Decoder& self, BytesView datagram) {
  auto changed = self.decoder.push(datagram.bytes);
  if (!changed) return varn::Fail(kavo_error(changed.error()));
  // The value is true when the datagram changed the channel positions.
  return *changed;
}

PyResult<std::tuple<std::vector<float>, bool>> pop(Decoder& self, uint64_t num_samples) {
  // The samples come back as a list: a count no list can hold is refused
  // before anything is allocated.
  constexpr uint64_t kMaxSamples = PY_SSIZE_T_MAX / sizeof(PyObject*);
  if (num_samples > kMaxSamples) {
    return varn::Fail(PendingError::overflow_error("num_samples must be at most " +
                                                   std::to_string(kMaxSamples) + " (got " +
                                                   std::to_string(num_samples) + ")"));
  }
  // The decoder's own limit (60 s of output) is checked before the vector below is allocated, so
  // an oversize request fails without allocating.
  if (auto fits = self.decoder.check_pop(num_samples); !fits) {
    return varn::Fail(kavo_error(fits.error()));
  }
  // The vector is sized to the exact count and filled by pop; the returned flag says whether the
  // output is silence.
  std::vector<float> samples(num_samples);
  auto silent = self.decoder.pop(samples);
  if (!silent) return varn::Fail(kavo_error(silent.error()));
  return std::tuple(std::move(samples), *silent);
}

// The coordinate's raw value / 16, as the wire defines it.
float coordinate_value(varn::Coordinate coordinate) {
  // For example, raw bits 24 give 1.5 and -8 gives -0.5.
  return static_cast<float>(coordinate.bits) / 16.0f;
}

Position to_record(const varn::Position& position) {
  return {position.channel, coordinate_value(position.x), coordinate_value(position.y),
          coordinate_value(position.z)};
}

// Channels at or past kNumChannels raise; a valid channel missing from the latest datagram yields
// an empty optional, which becomes None.
PyResult<std::optional<Position>> position(const Decoder& self, uint8_t channel) {
  if (channel >= varn::kNumChannels) {
    return varn::Fail(voice_error_to_py(VoiceError::channel_out_of_range()));
  }
  for (const varn::Position& entry : self.decoder.positions()) {
    if (entry.channel == channel) return std::optional(to_record(entry));
  }
  return std::optional<Position>();
}

PyResult<Ref> positions_of(const Decoder& self) {
  const auto positions = self.decoder.positions();
  // The list is created at its final length and each slot filled in order; PyList_SET_ITEM takes
  // the reference that release() gives up.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));
  if (!list) return varn::Fail(PendingError::fetch());
  for (size_t i = 0; i < positions.size(); ++i) {
    Ref item = wrap(to_record(positions[i]));
    if (!item) return varn::Fail(PendingError::fetch());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> dump(const Decoder& self) {
  // The stats are dumped to JSON and rebuilt as a Python dict; a null result means a Python error
  // is pending.
  Ref dict = Ref::steal(json_to_py(pipeline_dump_or_fatal(self.decoder.stats())));
  if (!dict) return varn::Fail(PendingError::fetch());
  return dict;
}

Pipeline pipeline_of(const Decoder& self) {
  return Pipeline{self.decoder.pipeline()};
}
uint32_t sample_rate_of(const Decoder& self) {
  return self.decoder.sample_rate_hz();
}
bool stereo_of(const Decoder& self) {
  return self.decoder.stereo();
}
uint32_t peer_id_of(const Decoder& self) {
  return self.decoder.peer_id();
}
uint32_t ssrc_id_of(const Decoder& self) {
  return self.decoder.ssrc_id();
}
bool is_silent_of(const Decoder& self) {
  return self.decoder.is_silent();
}
uint64_t active_channels_of(const Decoder& self) {
  return self.decoder.active_channels();
}

// Each spec gives the class name, the method name and its keyword names for argument parsing and
// error messages.
constexpr ArgumentSpec kNew{"KavoDecoder", "__new__", {"config"}};
constexpr ArgumentSpec kPush{"KavoDecoder", "push", {"datagram"}};
constexpr ArgumentSpec kPop{"KavoDecoder", "pop", {"num_samples"}};
constexpr ArgumentSpec kPosition{"KavoDecoder", "position", {"channel"}};
constexpr ArgumentSpec kDump{"KavoDecoder", "dump"};

const Member kDecoderMembers[] = {
    method<&push, kPush>("Push a datagram received from the peer. Returns True when the\n"
                         "channel positions changed with it."),
    method<&pop, kPop>("Pop exactly num_samples samples (interleaved when stereo), at most\n"
                       "60 s of output (sample_rate * 60, twice that when stereo).\n"
                       "Returns a tuple (samples, is_silent)."),
    method<&position, kPosition>("The position of a channel in the most recently pushed\n"
                                 "datagram, or None when the channel is not in it."),
    method<&dump, kDump>("Dump the decoder state as a dict.", "dict[str, typing.Any]"),
    readonly<&pipeline_of>("pipeline", "The decoder's effect pipeline."),
    readonly<&sample_rate_of>("sample_rate", "Get the configured output sample rate."),
    readonly<&stereo_of>("stereo", "Get whether the decoder outputs stereo."),
    readonly<&peer_id_of>("peer_id",
                          "Peer ID of the most recently pushed datagram, 0 before the first push."),
    readonly<&ssrc_id_of>("ssrc_id",
                          "Stream ID of the most recently pushed datagram, distinguishing "
                          "successive streams of a peer."),
    readonly<&is_silent_of>("is_silent",
                            "Returns whether the decoder is currently outputting silence."),
    readonly<&active_channels_of>(
        "active_channels",
        "Bitmask of the channels the most recently pushed datagram was transmitted on."),
    readonly<&positions_of>(
        "positions",
        "3D positions transmitted with the most recently pushed datagram, one per active channel.",
        "list[KavoPosition]"),
};

constexpr const char kDecoderDoc[] =
    "KAVO audio decoder: turns one peer's datagrams back into samples.\n"
    "\n"
    "Keep one decoder per peer id. A decoder belongs to the thread that created it.";

}  // namespace

// The class definition is a function-local static, built on the first call.
const ClassDef& PyClass<Decoder>::def() {
  static const ClassDef def = class_def<Decoder>(
      "kavo_voice.KavoDecoder", kDecoderDoc, kDecoderMembers, constructor<&new_decoder, kNew>());
  return def;
}

}  // namespace kavo::py
