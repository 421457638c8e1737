#include "varn/client_lib/src/session/reliable_writer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/session/room_session.h"
#include "varn/common/src/h3/uni_stream.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/runtime/race.h"
#include "varn/common/src/webtransport/framed_write_buffer.h"

namespace varn::client {
namespace {

using Message = std::vector<uint8_t>;

// Waits until the session cell changes or a message (or the queue's end)
// arrives, whichever is first. The other wait is cancelled and waited for,
// so a message handed over during its cancellation is kept, never lost.
asio::awaitable<void> wait_for_session_or_message(ReliableWriterIo& io, std::deque<Message>& kept,
                                                  bool& queue_ended) {
  auto executor = co_await asio::this_coro::executor;
  auto notifier = std::make_shared<runtime::Notifier>(executor);
  runtime::ChildTask<bool> session(executor, io.session.async_changed(asio::use_awaitable),
                                   notifier);
  runtime::ChildTask<std::optional<Message>> message(
      executor, io.messages.async_receive(asio::use_awaitable), notifier);
  while (!session.done() && !message.done()) co_await notifier->wait();
  session.cancel();
  message.cancel();
  co_await runtime::wait_done(session, *notifier);
  co_await runtime::wait_done(message, *notifier);
  // None when the receive was cancelled; an empty item is the queue's end.
  if (auto item = message.take()) {
    if (*item) {
      kept.push_back(std::move(**item));
    } else {
      queue_ended = true;
    }
  }
}

// Waits, with nothing queued, for the next message, the peer's stop of the
// stream or the connection's end, whichever is first. Nullopt when the queue
// ended or the stream is over; a message that arrived together with the
// stream's end goes to `kept`. A stream that is over waits for no message:
// the writer ends at once, so the socket's next send fails instead of being
// taken and lost.
asio::awaitable<std::optional<Message>> next_message_while_open(ReliableWriterIo& io,
                                                                quic::SendStream& stream,
                                                                std::deque<Message>& kept) {
  auto executor = co_await asio::this_coro::executor;
  auto notifier = std::make_shared<runtime::Notifier>(executor);
  runtime::ChildTask<std::optional<Message>> message(
      executor, io.messages.async_receive(asio::use_awaitable), notifier);
  // Ends when the peer stops the stream, or fails with the connection's end.
  runtime::ChildTask<Result<std::optional<uint64_t>, quic::StreamError>> over(
      executor, stream.stopped(), notifier);
  while (!message.done() && !over.done()) co_await notifier->wait();
  message.cancel();
  over.cancel();
  co_await runtime::wait_done(message, *notifier);
  co_await runtime::wait_done(over, *notifier);
  std::optional<Message> received;
  if (auto item = message.take()) received = std::move(*item);
  if (over.take()) {
    if (received) kept.push_back(std::move(*received));
    co_return std::nullopt;
  }
  co_return received;
}

// Writes one message: its length, then its bytes in pieces of at most
// kSocketPieceBytes, each taken off the pending counter as it is handed over.
asio::awaitable<bool> write_message(FramedStreamWriter& writer, const Message& message,
                                    std::atomic<uint64_t>& pending_bytes) {
  std::vector<uint8_t> length;
  msgpack::MsgpackWriter(length).write_uint(message.size());
  size_t handed = 0;
  bool ok = static_cast<bool>(co_await writer.write_frame(length));
  for (std::span<const uint8_t> piece : webtransport::socket_message_pieces(message)) {
    if (!ok) break;
    ok = static_cast<bool>(co_await writer.write_frame(piece));
    if (!ok) break;
    pending_bytes.fetch_sub(piece.size());
    handed += piece.size();
  }
  if (ok) ok = static_cast<bool>(co_await writer.flush());
  // What was never handed over leaves the counter with the message.
  pending_bytes.fetch_sub(message.size() - handed);
  co_return ok;
}

// Opens the stream and sends its head and the hello. Nullopt on failure.
asio::awaitable<std::optional<FramedStreamWriter>> open_socket_stream(
    const std::shared_ptr<quic::Connection>& connection, uint64_t session_id,
    const ReliableWriterIo& io) {
  auto stream = co_await connection->open_uni();
  if (!stream) co_return std::nullopt;
  std::vector<uint8_t> head;
  if (!h3::encode_webtransport_uni_stream_header(session_id, head)) co_return std::nullopt;
  if (!co_await stream->write_all(head)) co_return std::nullopt;
  stream->set_priority(io.priority);
  FramedStreamWriter writer(std::move(*stream));
  if (!co_await writer.write_frame(io.hello)) co_return std::nullopt;
  if (!co_await writer.flush()) co_return std::nullopt;
  co_return std::move(writer);
}

// Keeps the connection up until the peer has every byte of the finished
// stream (or stopped it), so a socket's last messages are not lost when the
// room lets go of the connection right after them.
asio::awaitable<void> linger_until_delivered(std::shared_ptr<quic::Connection> connection,
                                             quic::SendStream stream) {
  (void)stream.finish();
  (void)co_await stream.stopped();
}

}  // namespace

asio::awaitable<void> run_reliable_writer(ReliableWriterIo io) {
  std::deque<Message> kept;
  bool queue_ended = false;
  std::optional<SocketTarget> target;
  // The session is looked at first: a socket whose room is connected
  // starts writing at once.
  while (true) {
    target = io.session.get_and_update();
    if (target || io.session.is_closed()) break;
    while (true) {
      auto item = io.messages.try_receive();
      if (item) {
        kept.push_back(std::move(*item));
        continue;
      }
      queue_ended = item.error() == runtime::TryReceiveError::kEnded;
      break;
    }
    if (queue_ended) break;
    co_await wait_for_session_or_message(io, kept, queue_ended);
    if (queue_ended) break;
  }

  // A connection that has already gone ends the writer like a failed write.
  auto connection = target ? target->connection.lock() : nullptr;
  if (connection && !queue_ended) {
    auto writer = co_await open_socket_stream(connection, target->session_id, io);
    bool ok = writer.has_value();
    while (ok && !kept.empty()) {
      ok = co_await write_message(*writer, kept.front(), *io.pending_bytes);
      kept.pop_front();
    }
    while (ok) {
      auto message = io.messages.try_receive();
      if (!message) {
        if (message.error() == runtime::TryReceiveError::kEnded) break;
        // Idle: a stop of the peer's, or the connection's end, ends the
        // writer now, so the socket's sends fail from then on and the
        // connection is let go.
        auto next = co_await next_message_while_open(io, writer->stream(), kept);
        if (!next) break;
        message = std::move(*next);
      }
      ok = co_await write_message(*writer, *message, *io.pending_bytes);
    }
    if (!ok) log::info("socket.writer_stream_failed");
    if (writer) {
      asio::co_spawn(co_await asio::this_coro::executor,
                     linger_until_delivered(connection, std::move(writer->stream())),
                     asio::detached);
    }
  }

  io.messages.close();
  while (auto item = io.messages.try_receive()) kept.push_back(std::move(*item));
  for (const Message& message : kept) io.pending_bytes->fetch_sub(message.size());
}

}  // namespace varn::client
