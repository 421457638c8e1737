#include "varn/client_lib/src/room/room_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "varn/base/src/log.h"
#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/webtransport/stream_tasks.h"

namespace varn::client {
namespace {

constexpr size_t kRoomInput = 0;
constexpr size_t kDatagramInput = 1;
constexpr size_t kStreamInput = 2;

asio::awaitable<void> wait_for_wakeup(asio::steady_timer& timer) {
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

// Shared by the session and the three readers that fill its slots; the
// readers hold it, so it outlives a session dropped while they wait.
struct RoomSession::Inputs {
  explicit Inputs(const asio::any_io_executor& executor)
      : consumer_wakeup(executor, asio::steady_timer::time_point::max()),
        reader_wakeup(executor, asio::steady_timer::time_point::max()) {}

  // Suspends a reader until its slot is free; false once the session is gone.
  asio::awaitable<bool> wait_for_room(size_t input) {
    while (!slots.can_put(input)) {
      if (closed || slots.ended()) co_return false;
      co_await wait_for_wakeup(reader_wakeup);
    }
    co_return !closed;
  }
  // Offers what a reader read after waiting for room. False, dropping it,
  // when the sequence ended meanwhile: the reader then stops.
  bool put(size_t input, SessionEvent event) {
    if (!slots.can_put(input)) return false;
    slots.put(input, std::move(event));
    consumer_wakeup.cancel();
    return true;
  }
  void end(size_t input) {
    slots.end(input);
    consumer_wakeup.cancel();
  }

  webtransport::FairSlots<SessionEvent, 3> slots;
  SmallGenerator rng = seed_small_rng();  // each take's starting input
  asio::steady_timer consumer_wakeup;     // cancelled when a slot fills or an input ends
  asio::steady_timer reader_wakeup;       // cancelled when a slot empties or the session goes
  bool closed = false;
  std::optional<quic::StreamError> room_stream_error;  // see RoomSession::room_stream_error
};

namespace {

// Cuts the room stream into MessagePack values, one slot-full at a time.
asio::awaitable<void> read_room_stream(std::shared_ptr<RoomSession::Inputs> inputs,
                                       quic::RecvStream stream, std::vector<uint8_t> buffer) {
  msgpack::MsgpackFrameDecoder decoder(kMaxRoomFrameBytes);
  bool finished = false;
  while (co_await inputs->wait_for_room(kRoomInput)) {
    auto frame = finished ? decoder.decode_eof(buffer) : decoder.decode(buffer);
    if (!frame) {
      // The stream can never be read on; the worker hears why.
      if (frame.error().kind == msgpack::CodecError::Kind::kFraming) {
        inputs->put(kRoomInput, SessionFrameError{std::move(frame).error()});
      }
      break;
    }
    if (finished && !*frame) break;
    if (*frame) {
      auto end = buffer.begin() + static_cast<std::ptrdiff_t>(**frame);
      inputs->put(kRoomInput, SessionMessage{std::vector<uint8_t>(buffer.begin(), end)});
      buffer.erase(buffer.begin(), end);
      continue;
    }
    auto chunk = co_await stream.read_chunk(webtransport::kReadChunkBytes);
    if (!chunk) {
      if (chunk.error().kind == quic::StreamError::Kind::kReset) {
        inputs->room_stream_error = chunk.error();
      }
      break;
    }
    if (!*chunk) {
      finished = true;
      continue;
    }
    buffer.insert(buffer.end(), (*chunk)->begin(), (*chunk)->end());
  }
  inputs->end(kRoomInput);
}

// Ends the room input once the server stops reading the room stream.
asio::awaitable<void> watch_room_send(std::shared_ptr<RoomSession::Inputs> inputs,
                                      std::shared_ptr<RoomSession::RoomSender> sender) {
  auto stopped = co_await sender->writer.stream().stopped();
  if (!stopped || !*stopped || inputs->closed) co_return;
  inputs->room_stream_error = quic::StreamError::stopped(**stopped);
  inputs->end(kRoomInput);
}

asio::awaitable<void> read_datagrams(std::shared_ptr<RoomSession::Inputs> inputs,
                                     std::shared_ptr<quic::Connection> connection) {
  while (co_await inputs->wait_for_room(kDatagramInput)) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) break;
    if (!inputs->put(kDatagramInput, SessionDatagram{std::move(*datagram)})) break;
  }
  inputs->end(kDatagramInput);
}

asio::awaitable<void> take_uni_streams(std::shared_ptr<RoomSession::Inputs> inputs,
                                       runtime::Receiver<webtransport::AcceptedUniStream> streams) {
  while (co_await inputs->wait_for_room(kStreamInput)) {
    std::error_code error;
    auto stream = co_await streams.async_receive(asio::redirect_error(asio::use_awaitable, error));
    if (error || !stream) break;
    // A stream whose hello is no socket hello is dropped (its slot released).
    auto hello = decode_uni_hello(stream->hello);
    if (!hello) {
      static log::RateLimit limit;
      if (auto line = limit.admit()) {
        log::warn("reading hello for new uni stream failed", {{"error", hello.error().to_string()}},
                  *line);
      }
      continue;
    }
    AcceptedSocketStream accepted{stream->session_id,        *hello,
                                  std::move(stream->stream), std::move(stream->buffered),
                                  stream->finished,          std::move(stream->slot)};
    if (!inputs->put(kStreamInput, std::move(accepted))) break;
  }
  inputs->end(kStreamInput);
}

}  // namespace

asio::awaitable<Result<void, msgpack::CodecError>> FramedStreamWriter::write_frame(
    std::span<const uint8_t> frame) {
  if (buffer_.must_write_before_add()) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  buffer_.bytes().insert(buffer_.bytes().end(), frame.begin(), frame.end());
  co_return Result<void, msgpack::CodecError>();
}

asio::awaitable<Result<void, msgpack::CodecError>> FramedStreamWriter::flush() {
  while (!buffer_.empty()) {
    auto written = co_await stream_.write(buffer_.pending());
    if (!written) co_return Fail(msgpack::CodecError::io(quic::to_string(written.error())));
    if (*written == 0) {
      co_return Fail(msgpack::CodecError::io("failed to write frame to transport"));
    }
    buffer_.consume(*written);
  }
  co_return Result<void, msgpack::CodecError>();
}

RoomSession::RoomSession(std::shared_ptr<quic::Connection> connection, uint64_t session_id,
                         std::shared_ptr<Inputs> inputs, quic::SendStream room_send)
    : connection_(std::move(connection)),
      session_id_(session_id),
      inputs_(std::move(inputs)),
      room_sender_(std::make_shared<RoomSender>(std::move(room_send))) {}

asio::awaitable<std::unique_ptr<RoomSession>> RoomSession::start(
    webtransport::ConnectSessionResult connected, quic::BiStream room_stream,
    std::vector<uint8_t> room_buffered) {
  auto executor = co_await asio::this_coro::executor;
  auto inputs = std::make_shared<Inputs>(executor);
  asio::co_spawn(executor,
                 read_room_stream(inputs, std::move(room_stream.recv), std::move(room_buffered)),
                 asio::detached);
  asio::co_spawn(executor, read_datagrams(inputs, connected.connection), asio::detached);
  asio::co_spawn(executor, take_uni_streams(inputs, std::move(connected.uni_streams)),
                 asio::detached);
  std::unique_ptr<RoomSession> session(new RoomSession(
      std::move(connected.connection), connected.session_id, inputs, std::move(room_stream.send)));
  // The watcher holds the stream's sender until the stop, the end of the
  // stream or the connection's close (which dropping the session makes).
  asio::co_spawn(executor, watch_room_send(std::move(inputs), session->room_sender_),
                 asio::detached);
  co_return session;
}

std::optional<quic::StreamError> RoomSession::room_stream_error() const {
  return inputs_->room_stream_error;
}

RoomSession::~RoomSession() {
  inputs_->closed = true;
  inputs_->reader_wakeup.cancel();
  inputs_->consumer_wakeup.cancel();
  connection_->close(0, "");
}

asio::awaitable<std::optional<SessionEvent>> RoomSession::next_event() {
  // Nothing of the session itself is touched after a wait: an abandoned
  // call (cancelled by a time limit) resumes once more to unwind, and its
  // session may be gone by then.
  std::shared_ptr<Inputs> inputs = inputs_;
  const uint64_t session_id = session_id_;
  while (true) {
    auto taken = inputs->slots.take(small_rng_next(inputs->rng) % 3);
    if (auto* event = std::get_if<SessionEvent>(&taken)) {
      inputs->reader_wakeup.cancel();
      if (auto* stream = std::get_if<AcceptedSocketStream>(event)) {
        if (stream->session_id != session_id) {
          // A stream of another session on our connection: the server is
          // confused, so the session ends.
          inputs->slots.close();
          inputs->reader_wakeup.cancel();
          co_return std::nullopt;
        }
      }
      co_return std::move(*event);
    }
    if (std::holds_alternative<webtransport::SlotsEnded>(taken)) co_return std::nullopt;
    co_await wait_for_wakeup(inputs->consumer_wakeup);
  }
}

asio::awaitable<Result<void, msgpack::CodecError>> RoomSession::send_call(const Call& call) {
  // Encoded apart from the buffer, so a call that fails to encode leaves no
  // half value on the stream.
  std::vector<uint8_t> value;
  msgpack::MsgpackWriter writer(value);
  encode_call(call, writer);
  if (auto encoded = writer.status(); !encoded) {
    co_return Fail(msgpack::CodecError::framing(encoded.error()));
  }
  std::shared_ptr<RoomSender> sender = room_sender_;
  std::error_code error;
  auto guard = co_await sender->mutex.async_lock(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Fail(msgpack::CodecError::io("send cancelled"));
  auto added = co_await sender->writer.write_frame(value);
  if (!added) co_return added;
  co_return co_await sender->writer.flush();
}

asio::awaitable<Result<void, msgpack::CodecError>> RoomSession::finish_room_stream() {
  std::shared_ptr<RoomSender> sender = room_sender_;
  std::error_code error;
  auto guard = co_await sender->mutex.async_lock(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Fail(msgpack::CodecError::io("send cancelled"));
  auto flushed = co_await sender->writer.flush();
  if (!flushed) co_return flushed;
  quic::SendStream& stream = sender->writer.stream();
  if (auto finished = stream.finish(); !finished) {
    co_return Fail(msgpack::CodecError::io(quic::to_string(finished.error())));
  }
  auto stopped = co_await stream.stopped();
  if (!stopped) co_return Fail(msgpack::CodecError::io(quic::to_string(stopped.error())));
  co_return Result<void, msgpack::CodecError>();
}

}  // namespace varn::client
