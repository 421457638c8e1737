/*
 * Exposes the native audio encoder to Python as the class kavo_voice.KavoEncoder. The constructor
 * turns the Python-side config into the native one, and then push feeds samples in and pop takes
 * datagrams out. Native failures come back as a KavoError through kavo_error, and channel checks
 * come back as a VoiceError. pop keeps last_reported_silent across calls, so each returned
 * datagram can say whether silence changed since the previous one. def() builds the class once per
 * process from the member table, which binds these functions and the read-only properties to their
 * argument specs.
 */
#include "python/encoder.h"

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "python/bind.h"
#include "python/codec_config.h"
#include "python/json_convert.h"
#include "python/logging.h"
#include "python/pipeline.h"

namespace kavo::py {
namespace {

// Starts following Python logging before the native encoder exists, then copies the config field
// by field into the native form. peer_id is 0 when omitted, and a creation failure becomes a
// KavoError with the native error's text.
PyResult<Encoder> new_encoder(AudioEncoderConfig config, Default<uint32_t, 0> peer_id) {
  follow_python_logging();
  oru::audio::EncoderConfig native;
  native.sample_rate_hz = config.sample_rate;
  native.stereo = config.stereo;
  native.opus = {.application_voip = config.application_voip,
                 .packet_loss_perc = config.packet_loss_perc,
                 .bitrate_bps = config.bitrate_bps};
  native.position_update_interval_ms = config.position_update_interval_ms;
  auto encoder = oru::audio::Encoder::create(peer_id.value, native);
  if (!encoder) return varn::Fail(kavo_error(encoder.error()));
  return Encoder{std::move(*encoder)};
}

PyResult<void> push(Encoder& self, Samples samples) {
  if (auto pushed = self.encoder.push(samples.values, samples.beyond_float_peak); !pushed) {
    return varn::Fail(kavo_error(pushed.error()));
  }
  return {};
}

// (datagram, silence_changed, is_silent), or None.
using Popped = std::optional<std::tuple<Ref, bool, bool>>;

// There are three outcomes: a native error, no datagram pending (None, with last_reported_silent
// left untouched), or the datagram copied into a new bytes object. The silence state is read only
// after the copy succeeds, so a failed bytes allocation leaves the reported state as it was.
PyResult<Popped> pop(Encoder& self) {
  auto datagram = self.encoder.pop();
  if (!datagram) return varn::Fail(kavo_error(datagram.error()));
  if (!*datagram) return Popped();
  const std::span<const uint8_t> bytes = **datagram;
  Ref object = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size())));
  if (!object) return varn::Fail(PendingError::fetch());
  const bool is_silent = self.encoder.is_silent();
  // last_reported_silent starts true, so the first datagram produced while sound is present
  // reports (bytes, True, False), and the next non-silent one reports (bytes, False, False).
  const bool changed = is_silent != self.last_reported_silent;
  self.last_reported_silent = is_silent;
  return Popped(std::tuple(std::move(object), changed, is_silent));
}

// The coordinate `axis` given as `value`. Coordinates are 32-bit floats; a
// finite value beyond them is refused as out of range before narrowing, which
// would make it an infinity and the refusal's text "must be finite".
varn::Result<varn::Coordinate, oru::audio::EncoderError> coordinate_of(char axis, double value) {
  using oru::audio::InvalidPosition;
  // For example, 1e39 is finite and above the float maximum of about 3.4e38, so it is refused here
  // as kOutOfRange. NaN and infinities skip this check and are judged by coordinate_from_float.
  if (std::isfinite(value) && std::abs(value) > std::numeric_limits<float>::max()) {
    return varn::Fail(
        oru::audio::EncoderError{InvalidPosition{varn::CoordinateError::kOutOfRange, axis, value}});
  }
  auto coordinate = varn::coordinate_from_float(static_cast<float>(value));
  if (!coordinate) {
    return varn::Fail(oru::audio::EncoderError{InvalidPosition{coordinate.error(), axis, value}});
  }
  return *coordinate;
}

// The channel is checked before any coordinate. The position starts from the channel's default,
// and each axis is then replaced in x, y, z order. The first bad axis returns an error naming that
// axis before set_position is called, so a partial position is never applied.
PyResult<void> set_position(Encoder& self, double x, double y, double z,
                            Default<uint8_t, 0> channel) {
  if (channel.value >= varn::kNumChannels) {
    return varn::Fail(voice_error_to_py(VoiceError::channel_out_of_range()));
  }
  varn::Position position = varn::default_position(channel.value);
  for (auto [axis, value, into] : {std::tuple{'x', x, &position.x}, std::tuple{'y', y, &position.y},
                                   std::tuple{'z', z, &position.z}}) {
    auto coordinate = coordinate_of(axis, value);
    if (!coordinate) return varn::Fail(kavo_error(coordinate.error()));
    *into = *coordinate;
  }
  if (auto set = self.encoder.set_position(position); !set) {
    return varn::Fail(kavo_error(set.error()));
  }
  return {};
}

// Unlike in set_position, channel has no default here and must be passed; an out-of-range value
// gives the same VoiceError.
PyResult<void> clear_position(Encoder& self, uint8_t channel) {
  if (channel >= varn::kNumChannels) {
    return varn::Fail(voice_error_to_py(VoiceError::channel_out_of_range()));
  }
  self.encoder.clear_position(channel);
  return {};
}

// The stats dump goes through json_to_py. A NULL result means the conversion left an interpreter
// exception, which is fetched and returned.
PyResult<Ref> dump(const Encoder& self) {
  Ref dict = Ref::steal(json_to_py(pipeline_dump_or_fatal(self.encoder.stats())));
  if (!dict) return varn::Fail(PendingError::fetch());
  return dict;
}

Pipeline pipeline_of(const Encoder& self) {
  return Pipeline{self.encoder.pipeline()};
}
uint32_t sample_rate_of(const Encoder& self) {
  return self.encoder.sample_rate_hz();
}
bool stereo_of(const Encoder& self) {
  return self.encoder.stereo();
}
bool is_silent_of(const Encoder& self) {
  return self.encoder.is_silent();
}

constexpr ArgumentSpec kNew{"KavoEncoder", "__new__", {"config", "peer_id"}};
constexpr ArgumentSpec kPush{"KavoEncoder", "push", {"samples"}};
constexpr ArgumentSpec kPop{"KavoEncoder", "pop"};
constexpr ArgumentSpec kSetPosition{"KavoEncoder", "set_position", {"x", "y", "z", "channel"}};
constexpr ArgumentSpec kClearPosition{"KavoEncoder", "clear_position", {"channel"}};
constexpr ArgumentSpec kDump{"KavoEncoder", "dump"};

const Member kEncoderMembers[] = {
    method<&push, kPush>("Push samples (interleaved L, R, L, R... when stereo) to be encoded."),
    method<&pop, kPop>("Pop the next datagram: None when nothing is pending, else a tuple\n"
                       "(datagram bytes, silence_changed, is_silent).",
                       "tuple[bytes, bool, bool] | None"),
    method<&set_position, kSetPosition>(
        "Set the 3D position transmitted on a channel (0..=63); at most 12 channels."),
    method<&clear_position, kClearPosition>("Stop transmitting on a channel."),
    method<&dump, kDump>("Dump the encoder state as a dict.", "dict[str, typing.Any]"),
    readonly<&pipeline_of>("pipeline", "The encoder's effect pipeline."),
    readonly<&sample_rate_of>("sample_rate", "Get the configured input sample rate."),
    readonly<&stereo_of>("stereo", "Get whether the encoder takes stereo input."),
    readonly<&is_silent_of>("is_silent", "Returns whether the encoder is currently silent."),
};

constexpr const char kEncoderDoc[] =
    "KAVO audio encoder: turns captured samples into media datagrams.\n"
    "\n"
    "An encoder belongs to the thread that created it.";

}  // namespace

// The class definition is a function-local static, built on the first call and reused afterwards,
// with new_encoder as its constructor.
const ClassDef& PyClass<Encoder>::def() {
  static const ClassDef def = class_def<Encoder>(
      "kavo_voice.KavoEncoder", kEncoderDoc, kEncoderMembers, constructor<&new_encoder, kNew>());
  return def;
}

}  // namespace kavo::py
