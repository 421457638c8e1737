#include "varn/client_lib/src/socket/reliable_writer.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/room/room_session.h"
#include "varn/common/src/h3/uni_stream.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/webtransport/framed_write_buffer.h"

namespace varn::client {
namespace {

using Message = std::vector<uint8_t>;

// Starts two waits and returns once the first has completed and the other
// has been cancelled and completed too, so that no handler outlives the
// caller's frame. Each start function gets the executor, a cancellation slot
// and a `done` callable its handler must call after recording its outcome.
template <class StartFirst, class StartSecond>
asio::awaitable<void> await_first_of_two(StartFirst start_first, StartSecond start_second) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wakeup(executor, asio::steady_timer::time_point::max());
  asio::cancellation_signal cancel[2];
  bool done[2] = {false, false};
  start_first(executor, cancel[0].slot(), [&] {
    done[0] = true;
    wakeup.cancel();
  });
  start_second(executor, cancel[1].slot(), [&] {
    done[1] = true;
    wakeup.cancel();
  });

  std::error_code ignored;
  co_await wakeup.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  for (size_t i = 0; i < 2; ++i) {
    if (!done[i]) cancel[i].emit(asio::cancellation_type::all);
  }
  while (!done[0] || !done[1]) {
    co_await wakeup.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Waits until the session cell changes or a message (or the queue's end)
// arrives, whichever is first. A message handed over during the
// cancellation of the other wait is kept, never lost.
asio::awaitable<void> wait_for_session_or_message(ReliableWriterIo& io, std::deque<Message>& kept,
                                                  bool& queue_ended) {
  co_await await_first_of_two(
      [&](const asio::any_io_executor& executor, asio::cancellation_slot slot, auto done) {
        io.session.async_changed(asio::bind_executor(
            executor,
            asio::bind_cancellation_slot(slot, [done](std::error_code, bool) { done(); })));
      },
      [&](const asio::any_io_executor& executor, asio::cancellation_slot slot, auto done) {
        io.messages.async_receive(asio::bind_executor(
            executor, asio::bind_cancellation_slot(
                          slot, [&, done](std::error_code error, std::optional<Message> item) {
                            if (item) {
                              kept.push_back(std::move(*item));
                            } else if (!error) {
                              queue_ended = true;
                            }
                            done();
                          })));
      });
}

// Waits, with nothing queued, for the next message or the connection's end,
// whichever is first. Nullopt when the queue ended or the connection did; a
// message that arrived together with the connection's end goes to `kept`.
asio::awaitable<std::optional<Message>> next_message_while_connected(
    ReliableWriterIo& io, std::shared_ptr<quic::Connection> connection, std::deque<Message>& kept) {
  bool connection_ended = false;
  std::optional<Message> message;
  co_await await_first_of_two(
      [&](const asio::any_io_executor& executor, asio::cancellation_slot slot, auto done) {
        io.messages.async_receive(asio::bind_executor(
            executor, asio::bind_cancellation_slot(
                          slot, [&, done](std::error_code, std::optional<Message> item) {
                            message = std::move(item);
                            done();
                          })));
      },
      [&](const asio::any_io_executor& executor, asio::cancellation_slot slot, auto done) {
        asio::co_spawn(executor, connection->closed(),
                       asio::bind_cancellation_slot(
                           slot, [&, done](std::exception_ptr cancelled, quic::ConnectionError) {
                             connection_ended = !cancelled;
                             done();
                           }));
      });
  if (connection_ended) {
    if (message) kept.push_back(std::move(*message));
    co_return std::nullopt;
  }
  co_return message;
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
        // Idle: a connection that ends meanwhile ends the writer now, so
        // the socket's sends fail from then on and the connection is let go.
        auto next = co_await next_message_while_connected(io, connection, kept);
        if (!next) break;
        message = std::move(*next);
      }
      ok = co_await write_message(*writer, *message, *io.pending_bytes);
    }
    if (!ok) log::info("reliable socket writer ended by a stream failure");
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
