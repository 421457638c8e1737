/*
 * Writes our control stream and reads the peer's. PeerControlStream pushes each chunk or the
 * stream end into a FrameReader, then drains every complete result: first SETTINGS with datagrams
 * enabled, then only reserved frames. Any other outcome returns one ConnectionClose and moves to
 * kDone, after which input is ignored.
 */
#include "varn/common/src/h3/control_stream.h"

#include "varn/base/src/log.h"

namespace varn::h3 {

Result<void, EncodeError> encode_client_control_stream(const Settings& settings,
                                                       std::vector<uint8_t>& out) {
  auto type = append_varint(kStreamTypeControl, out);
  if (!type) return type;
  return encode_h3_frame(settings, out);
}

std::optional<ConnectionClose> PeerControlStream::on_data(Chunk chunk) {
  if (state_ == State::kDone) return std::nullopt;
  reader_.push(std::move(chunk));
  return drain();
}

std::optional<ConnectionClose> PeerControlStream::on_end() {
  if (state_ == State::kDone) return std::nullopt;
  reader_.finish();
  return drain();
}

std::optional<ConnectionClose> PeerControlStream::close(H3Fault fault) {
  state_ = State::kDone;
  ConnectionClose close = close_for(fault);
  log::info("h3.control_stream_close", {{"code", to_wire(close.code)}, {"reason", close.reason}});
  return close;
}

std::optional<ConnectionClose> PeerControlStream::drain() {
  for (;;) {
    FrameReadResult result = reader_.read();
    // An incomplete frame waits in the reader; the loop resumes it on the next chunk or on the
    // end.
    if (std::holds_alternative<NeedMoreData>(result)) return std::nullopt;
    if (std::holds_alternative<FrameTooLarge>(result)) {
      const auto& large = std::get<FrameTooLarge>(result);
      // This static limit is shared by every control stream in the process and caps how often this
      // warning is written.
      static log::RateLimit limit;
      if (auto line = limit.admit()) {
        log::warn("h3.control_frame_too_large", {{"type", large.type}, {"length", large.length}},
                  *line);
      }
      return close(H3Fault::kFrameTooLarge);
    }

    if (state_ == State::kAwaitingSettings) {
      const auto* frame = std::get_if<Frame>(&result);
      const auto* settings = frame ? std::get_if<Settings>(frame) : nullptr;
      if (!settings) return close(H3Fault::kMissingSettings);
      log::info("h3.peer_settings", {{"settings", debug_string(*settings)}});
      // Either the standard setting or its draft-04 code set to exactly 1 counts; any other value
      // closes.
      if (settings->h3_datagram != 1 && settings->h3_datagram_draft4 != 1) {
        static log::RateLimit limit;
        if (auto line = limit.admit()) log::warn("h3.peer_datagrams_disabled", {}, *line);
        return close(H3Fault::kDatagramsDisabled);
      }
      settings_ = *settings;
      state_ = State::kReading;
      // Continuing reads any frames already buffered after SETTINGS in the same chunk.
      continue;
    }

    if (const auto* frame = std::get_if<Frame>(&result)) {
      if (std::holds_alternative<ReservedFrame>(*frame)) continue;
      log::info("h3.control_frame_forbidden", {{"frame", debug_string(*frame)}});
      return close(H3Fault::kForbiddenControlFrame);
    }
    // The stream ended at a frame boundary after SETTINGS; an end before SETTINGS was already
    // closed as missing SETTINGS above.
    if (std::holds_alternative<EndOfStream>(result)) return close(H3Fault::kControlStreamClosed);
    const auto& error = std::get<FrameError>(result);
    if (const auto* unknown = std::get_if<UnknownFrame>(&error)) {
      log::info("h3.control_frame_unknown", {{"type", unknown->type}});
      return close(H3Fault::kUnknownControlFrame);
    }
    log::info("h3.control_stream_error", {{"error", to_string(error)}});
    return close(H3Fault::kControlStreamError);
  }
}

}  // namespace varn::h3
