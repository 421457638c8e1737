/*
 * Coroutines that tend one HTTP/3 connection's streams for a WebTransport session: our control
 * stream, the peer's control stream, idle QPACK streams, the CONNECT stream's tail and any further
 * request streams. Each task holds the connection by shared_ptr, so it stays valid across every
 * await. A fault becomes either a stop or reset of one stream, or a close of the whole connection
 * through close_with. Request streams are answered strictly one after another, because the
 * acceptor awaits each answer before it accepts the next stream.
 */
#include "varn/common/src/webtransport/stream_tasks.h"

#include <array>
#include <vector>

#include "varn/base/src/log.h"
#include "varn/common/src/h3/control_stream.h"
#include "varn/common/src/h3/error_code.h"
#include "varn/common/src/h3/frame_reader.h"
#include "varn/common/src/h3/settings.h"
#include "varn/common/src/h3/varint.h"
#include "varn/common/src/webtransport/incoming_connect.h"

namespace varn::webtransport {
namespace {

// Turns the typed close into its wire code, so every task closes the connection the same way.
void close_with(quic::Connection& connection, const h3::ConnectionClose& close) {
  connection.close(h3::to_wire(close.code), close.reason);
}

}  // namespace

asio::awaitable<Result<uint64_t, quic::StreamError>> read_stream_varint(quic::RecvStream& stream) {
  std::array<uint8_t, 8> bytes{};
  // Only the first byte is read at first, because its top bits give the varint's length; reading
  // further could take bytes of the next field. For example, a length of 4 reads 3 more bytes into
  // bytes[1..3].
  auto first = co_await stream.read_exact(std::span(bytes).first(1));
  if (!first) co_return Fail(first.error());
  size_t size = h3::varint_size_from_first_byte(bytes[0]);
  // A one-byte varint is already whole, so it needs no second read.
  if (size > 1) {
    auto rest = co_await stream.read_exact(std::span(bytes).subspan(1, size - 1));
    if (!rest) co_return Fail(rest.error());
  }
  auto decoded = h3::decode_varint(std::span(bytes).first(size));
  // `size` bytes always decode.
  co_return decoded->value;
}

asio::awaitable<void> run_own_control_stream(std::shared_ptr<quic::Connection> connection) {
  // Without our control stream the peer never gets our SETTINGS, so the connection is closed
  // rather than kept.
  auto stream = co_await connection->open_uni();
  if (!stream) {
    close_with(*connection, h3::close_for(h3::H3Fault::kControlStreamNotCreated));
    co_return;
  }
  std::vector<uint8_t> bytes;
  // The stream type and the SETTINGS frame go into one buffer, so one write_all sends both.
  auto encoded = h3::encode_client_control_stream(h3::client_settings(), bytes);
  if (!encoded) {
    close_with(*connection, h3::close_for(h3::H3Fault::kSettingsNotSent));
    co_return;
  }
  auto written = co_await stream->write_all(bytes);
  if (!written) {
    close_with(*connection, h3::close_for(h3::H3Fault::kSettingsNotSent));
    co_return;
  }
  // Finishing a control stream is a connection error for the peer, so the
  // stream stays open, idle, as long as the connection.
  co_await connection->closed();
}

asio::awaitable<void> run_peer_control_stream(std::shared_ptr<quic::Connection> connection,
                                              quic::RecvStream stream, BufferChain buffered) {
  h3::PeerControlStream reader;
  std::optional<h3::ConnectionClose> close;
  // Bytes already read past the type byte are fed first, so the reader sees the stream in order.
  // The first close it returns stops further feeding, and the read loop below is then skipped.
  for (const Chunk& chunk : buffered.chunks()) {
    if (!close) close = reader.on_data(chunk);
  }
  while (!close) {
    // An error, or an empty chunk at the stream's clean end, leaves the loop through on_end below.
    auto chunk = co_await stream.read_chunk(kReadChunkBytes);
    if (!chunk) {
      // The connection's end ends every stream; there is nothing to close.
      if (chunk.error().kind == quic::StreamError::Kind::kConnectionLost) co_return;
      log::info("h3.control_stream_read_failed", {{"error", quic::to_string(chunk.error())}});
    }
    // A failed read (the peer reset the stream) ends it like its end does.
    if (!chunk || !*chunk) {
      close = reader.on_end();
      break;
    }
    close = reader.on_data(Chunk(std::move(**chunk)));
  }
  // A lost connection returned earlier and never gets here; the close is sent once, after the
  // rate-limited log line.
  if (close) {
    // A static limit is shared by every connection's task, so many faulty peers together still log
    // at a bounded rate.
    static log::RateLimit limit;
    if (auto line = limit.admit()) {
      log::warn("h3.peer_control_stream_closes_connection",
                {{"code", h3::to_wire(close->code)}, {"reason", close->reason}}, *line);
    }
    close_with(*connection, *close);
  }
}

asio::awaitable<void> hold_kept_open_stream(quic::RecvStream stream, bool has_data) {
  // One read is enough to decide: any byte at all is a fault, and an end or an error leaves
  // nothing to hold, so the stream is simply dropped.
  if (!has_data) {
    auto chunk = co_await stream.read_chunk(kReadChunkBytes);
    has_data = chunk && *chunk;
  }
  if (has_data) {
    static log::RateLimit limit;
    if (auto line = limit.admit()) {
      log::warn("h3.data_on_kept_open_stream", {}, *line);
    }
    // Only this stream's receiving is stopped; the connection carries on.
    stream.stop(h3::to_wire(h3::stream_code_for(h3::StreamFault::kDataOnKeptOpenStream)));
  }
}

asio::awaitable<void> read_session_stream_tail(std::shared_ptr<quic::Connection> connection,
                                               quic::BiStream stream) {
  // Each extra chunk is logged with its size and discarded; only the stream's end or an error
  // leaves the loop.
  while (true) {
    auto chunk = co_await stream.recv.read_chunk(kReadChunkBytes);
    if (!chunk || !*chunk) break;
    static log::RateLimit limit;
    if (auto line = limit.admit()) {
      log::warn("webtransport.data_after_session_response", {{"bytes", (*chunk)->size()}}, *line);
    }
  }
  // Any end of the CONNECT stream, clean or failed, ends the session and its connection together.
  close_with(*connection, h3::close_for(h3::H3Fault::kSessionClosed));
}

namespace {

// A request stream is the server's to open: what its first frame holds
// decides how often this is written.
void warn_first_frame(const FirstFrameAction& action) {
  static log::RateLimit limit;
  if (auto line = limit.admit()) log::warn(action.log_event, {}, *line);
}

// Reads a request stream's first frame and answers or refuses it.
asio::awaitable<void> answer_request_stream(quic::Connection& connection, quic::BiStream stream,
                                            uint64_t session_id) {
  // Frames are pulled until the first one settles an action; more bytes are pushed only while the
  // action says to wait.
  h3::FrameReader reader;
  while (true) {
    h3::FrameReadResult result = reader.read();
    FirstFrameAction action = first_request_frame_action(result, session_id);
    switch (action.kind) {
      case FirstFrameAction::Kind::kWaitForMore: {
        auto chunk = co_await stream.recv.read_chunk(kReadChunkBytes);
        if (chunk && *chunk) {
          reader.push(Chunk(std::move(**chunk)));
        } else {
          // At the end or on an error, finish lets the next read() settle on a final action
          // instead of asking for more again.
          reader.finish();
        }
        continue;
      }
      case FirstFrameAction::Kind::kStopReceiving:
        warn_first_frame(action);
        stream.recv.stop(h3::to_wire(action.code));
        co_return;
      case FirstFrameAction::Kind::kResetSending:
        warn_first_frame(action);
        stream.send.reset(h3::to_wire(action.code));
        co_return;
      case FirstFrameAction::Kind::kCloseConnection:
        warn_first_frame(action);
        close_with(connection, action.close);
        co_return;
      case FirstFrameAction::Kind::kCheckRequest:
        break;
    }
    // In the kCheckRequest case, result holds a HEADERS frame; both std::get calls throw if it
    // does not.
    const auto& request = std::get<h3::HeadersFrame>(std::get<h3::Frame>(result)).block;
    constexpr h3::ApiVersion kSupported[] = {h3::ApiVersion::kV1, h3::ApiVersion::kV2};
    ConnectReply reply = reply_for(check_webtransport_connect(request, kSupported), true);
    log::info("webtransport.request_refused", {{"status", reply.status}});
    std::vector<uint8_t> bytes;
    encode_connect_reply(reply, bytes);
    // The refusal is best effort: a failed write changes nothing.
    (void)co_await stream.send.write_all(bytes);
    (void)stream.send.finish();
    // Receiving is stopped only after the reply is finished, so no further request bytes are read.
    stream.recv.stop(h3::to_wire(h3::stream_code_for(h3::StreamFault::kRefusedRequest)));
    co_return;
  }
}

}  // namespace

asio::awaitable<void> accept_request_streams(std::shared_ptr<quic::Connection> connection,
                                             uint64_t session_id) {
  while (true) {
    // A failed accept means the connection stopped accepting, which ends this task.
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    // Awaited inline, so a slow request stream delays the acceptance of the next one.
    co_await answer_request_stream(*connection, std::move(*stream), session_id);
  }
}

}  // namespace varn::webtransport
