#include "varn/client_lib/src/session/room_session.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <utility>

#include "varn/base/src/log.h"
#include "varn/common/src/h3/error_code.h"
#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/runtime/race.h"
#include "varn/common/src/webtransport/stream_tasks.h"

namespace varn::client {
namespace {

constexpr size_t kRoomInput = 0;
constexpr size_t kDatagramInput = 1;
constexpr size_t kStreamInput = 2;
constexpr size_t kInputs = 3;

// What each input may have waiting to be taken. A room-stream value may be
// 16 MiB and an accepted stream holds a credit slot, so one each; datagrams
// are small and come in bursts, and a few queued let their reader go on
// without waiting for the consumer after each one.
constexpr std::array<size_t, kInputs> kHeldAtMost = {1, 16, 1};

asio::awaitable<void> wait_for_wakeup(asio::steady_timer& timer) {
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<bool> until_program_reads(std::shared_ptr<UnreadBytes> unread) {
  co_await unread->wait_to_deliver();
  co_return true;
}

}  // namespace

// Shared by the session and the three readers that fill its queue; the
// readers hold it, so it outlives a session dropped while they wait.
//
// One queue in arrival order. Fairness between the inputs comes from the
// executor: each reader puts what it read and then waits for its source,
// and the executor runs the readers a change woke in the order they were
// woken, so a busy input gets at most its few held items ahead of another.
// An input's end is queued like an item: taking it ends the sequence, and
// what waits behind it is dropped.
struct RoomSession::Inputs {
  explicit Inputs(const asio::any_io_executor& executor)
      : consumer_wakeup(executor, asio::steady_timer::time_point::max()),
        reader_wakeup(executor, asio::steady_timer::time_point::max()),
        room_reader_wakeup(std::make_shared<runtime::Notifier>(executor)) {}

  // Suspends a reader while its input holds all it may; false once the
  // sequence is over or the session is gone.
  asio::awaitable<bool> wait_for_room(size_t input) {
    while (!closed && !ended && held[input] >= kHeldAtMost[input]) {
      readers_waiting = true;
      co_await wait_for_wakeup(reader_wakeup);
    }
    co_return !closed && !ended;
  }
  // Suspends the room-stream reader while the events it delivered wait for
  // the program past their limit; false once the sequence is over or the
  // session is gone, which end the wait too, so that a held-back room stream
  // never holds up the room's end.
  asio::awaitable<bool> wait_for_program(const std::shared_ptr<UnreadBytes>& unread) {
    if (unread->may_deliver()) co_return !closed && !ended;
    runtime::ChildTask<bool> program(co_await asio::this_coro::executor,
                                     until_program_reads(unread), room_reader_wakeup);
    while (!program.done() && !closed && !ended) co_await room_reader_wakeup->wait();
    // Left to unwind on its own; it holds only the count.
    program.cancel();
    co_return !closed && !ended;
  }
  // Queues what a reader read after waiting for room. False, dropping it,
  // when the sequence ended meanwhile: the reader then stops.
  bool put(size_t input, SessionEvent event) {
    if (closed || ended) return false;
    ++held[input];
    queue.push_back({input, std::move(event)});
    wake_consumer();
    return true;
  }
  void end(size_t input) {
    if (closed || ended) return;
    queue.push_back({input, std::nullopt});
    wake_consumer();
  }
  void wake_consumer() {
    if (!consumer_waiting) return;
    consumer_waiting = false;
    consumer_wakeup.cancel();
  }
  void wake_readers() {
    if (!readers_waiting) return;
    readers_waiting = false;
    reader_wakeup.cancel();
  }
  // Ends the sequence now, dropping whatever waits.
  void end_sequence() {
    ended = true;
    queue.clear();
    wake_readers();
    room_reader_wakeup->notify();
  }

  struct Entry {
    size_t input;
    std::optional<SessionEvent> event;  // none: the input's end
  };
  std::deque<Entry> queue;
  std::array<size_t, kInputs> held{};  // items of each input in the queue
  bool ended = false;                  // an end was taken: the sequence is over
  bool closed = false;                 // the session is gone
  asio::steady_timer consumer_wakeup;  // cancelled when something is queued
  asio::steady_timer reader_wakeup;    // cancelled when a held item is taken or the session goes
  // Notified when the program reads while the room-stream reader waits for
  // it, and when the sequence ends or the session goes.
  std::shared_ptr<runtime::Notifier> room_reader_wakeup;
  bool consumer_waiting = false;
  bool readers_waiting = false;
  std::optional<quic::StreamError> room_stream_error;  // see RoomSession::room_stream_error
};

namespace {

// Takes the first `length` bytes off `buffer`. A large frame is mostly all
// there is (its last read brought little of the next), and is handed on
// without a copy; the buffer never keeps the room a large frame took.
std::vector<uint8_t> split_frame(std::vector<uint8_t>& buffer, size_t length) {
  if (length == buffer.size()) return std::exchange(buffer, {});
  auto end = buffer.begin() + static_cast<std::ptrdiff_t>(length);
  std::vector<uint8_t> frame(buffer.begin(), end);
  buffer.erase(buffer.begin(), end);
  if (buffer.capacity() > 2 * webtransport::kReadChunkBytes &&
      buffer.size() < buffer.capacity() / 4) {
    buffer.shrink_to_fit();
  }
  return frame;
}

// Cuts the room stream into MessagePack values, one at a time. Reads on
// only while the room's unread events leave room: the bytes of held-back
// events stay with the server.
asio::awaitable<void> read_room_stream(std::shared_ptr<RoomSession::Inputs> inputs,
                                       quic::RecvStream stream, std::vector<uint8_t> buffer,
                                       std::shared_ptr<UnreadBytes> unread_events) {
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
      inputs->put(kRoomInput, SessionMessage{split_frame(buffer, **frame)});
      continue;
    }
    if (!co_await inputs->wait_for_program(unread_events)) break;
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

// Datagrams already queued in the connection are taken without a wait.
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
    // A stream whose hello is no socket hello is stopped and dropped (its
    // slot released).
    auto hello = decode_uni_hello(stream->hello);
    if (!hello) {
      static log::RateLimit limit;
      if (auto line = limit.admit()) {
        log::warn("webtransport.uni_stream_hello_failed", {{"error", hello.error().to_string()}},
                  *line);
      }
      stream->stream.stop(h3::to_wire(h3::stream_code_for(h3::StreamFault::kMalformedHello)));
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
    std::vector<uint8_t> room_buffered, std::shared_ptr<UnreadBytes> unread_events) {
  auto executor = co_await asio::this_coro::executor;
  auto inputs = std::make_shared<Inputs>(executor);
  asio::co_spawn(executor,
                 read_room_stream(inputs, std::move(room_stream.recv), std::move(room_buffered),
                                  std::move(unread_events)),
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
  inputs_->queue.clear();
  inputs_->wake_readers();
  inputs_->room_reader_wakeup->notify();
  inputs_->wake_consumer();
  connection_->close(0, "");
}

asio::awaitable<std::optional<SessionEvent>> RoomSession::next_event() {
  // Nothing of the session itself is touched after a wait: an abandoned
  // call (cancelled by a time limit) resumes once more to unwind, and its
  // session may be gone by then.
  std::shared_ptr<Inputs> inputs = inputs_;
  const uint64_t session_id = session_id_;
  while (!inputs->ended && !inputs->closed) {
    if (inputs->queue.empty()) {
      inputs->consumer_waiting = true;
      co_await wait_for_wakeup(inputs->consumer_wakeup);
      continue;
    }
    Inputs::Entry entry = std::move(inputs->queue.front());
    inputs->queue.pop_front();
    if (!entry.event) break;  // an input ended
    if (inputs->held[entry.input]-- == kHeldAtMost[entry.input]) inputs->wake_readers();
    if (auto* stream = std::get_if<AcceptedSocketStream>(&*entry.event)) {
      // A stream of another session on our connection: the server is
      // confused, so the session ends.
      if (stream->session_id != session_id) break;
    }
    co_return std::move(*entry.event);
  }
  if (!inputs->ended) inputs->end_sequence();
  co_return std::nullopt;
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
