/*
 * Runs one room open on the pool thread as a single coroutine. It spawns the WebTransport connect
 * as a child task and enters it in the pool's table as pending, so a shutdown can abort it. It
 * then waits on a shared notifier until the child is done or the wait is abandoned. After that it
 * opens the room stream, writes its header frame and the MessagePack hello, reads the server's
 * answer, and starts the RoomSession with whatever bytes followed that answer. The registration
 * made before the table entry ends up in the returned OpenedRoom, so a failed open removes the
 * entry when the coroutine returns.
 */
#include "varn/client_lib/src/connection_pool/room_open.h"

#include <asio/this_coro.hpp>

#include "varn/client_lib/src/ground/object_id.h"
#include "varn/client_lib/src/session/hello_response.h"
#include "varn/common/src/h3/frame.h"
#include "varn/common/src/msgpack/writer.h"
#include "varn/common/src/runtime/race.h"
#include "varn/common/src/webtransport/session_connect.h"
#include "varn/common/src/webtransport/stream_tasks.h"

namespace varn::client {
namespace {

using ConnectResult = Result<webtransport::ConnectSessionResult, quic::ConnectError>;

// A canceller for the pool's table: shutdown calls it on a Python thread,
// and the child task may only be cancelled on the pool thread.
AbortConnect abort_on_pool_thread(std::weak_ptr<ConnectionPool> pool,
                                  std::function<void()> cancel) {
  // The pool is held weakly, so a canceller kept in the pool's own table does not keep that pool
  // alive; the cancel is posted so it runs on the pool thread, and it is dropped once the runtime
  // has ended.
  return [pool = std::move(pool), cancel = std::move(cancel)] {
    if (auto alive = pool.lock()) alive->runtime().post(cancel);
  };
}

// Reads the server's answer to the hello. On Ok, the bytes that followed it.
asio::awaitable<Result<std::vector<uint8_t>, OpenRoomError>> read_hello_answer(
    quic::RecvStream& stream) {
  ServerHelloReader reader;
  // Every chunk is added to all that was read before, and the reader judges the whole buffer
  // again; an empty judgement means more bytes are needed.
  std::vector<uint8_t> buffered;
  for (;;) {
    auto chunk = co_await stream.read_chunk(webtransport::kReadChunkBytes);
    if (!chunk) co_return Fail(ServerHelloReader::on_read_error(quic::to_string(chunk.error())));
    std::optional<Result<size_t, OpenRoomError>> judged;
    // A chunk with no bytes is the stream's end, and the reader then judges what is buffered as
    // final.
    if (*chunk) {
      buffered.insert(buffered.end(), (*chunk)->begin(), (*chunk)->end());
      judged = reader.on_bytes(buffered);
    } else {
      judged = reader.on_end(buffered);
    }
    if (!judged) continue;
    if (!*judged) co_return Fail(std::move(*judged).error());
    // The number judged is how many bytes the answer took; with 50 buffered and an answer of 42,
    // the 8 after it are returned.
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(**judged));
    co_return buffered;
  }
}

}  // namespace

asio::awaitable<Result<OpenedRoom, OpenRoomError>> open_room(
    std::shared_ptr<ConnectionPool> pool, http::Url server, ConnectOptions options, HelloRoom hello,
    std::shared_ptr<UnreadBytes> unread_events, std::shared_ptr<quic::PathReports> path_reports) {
  const uint32_t connection_id = next_object_id();
  auto executor = co_await asio::this_coro::executor;
  auto notifier = std::make_shared<runtime::Notifier>(executor);
  // No time limit of its own: the room client's limit over the whole open
  // (connect_room) bounds it, and abandoning the open stops this task.
  runtime::ChildTask<ConnectResult> connect(
      executor,
      webtransport::open_webtransport_session(
          server,
          {.allow_invalid_certificates = options.allow_invalid_certificates,
           .allow_invalid_hostnames = options.allow_invalid_hostnames},
          std::nullopt, std::move(path_reports)),
      notifier);
  // Made before the entry, so every return below, including the refused registration, removes
  // whatever entry exists under this id.
  PoolRegistration registration(pool, connection_id);
  if (!pool->register_pending(connection_id, abort_on_pool_thread(pool, connect.canceller()))) {
    // A pool already shut down will never call this canceller, so the child is cancelled here.
    connect.cancel();
    co_return Fail(OpenRoomError::closed());
  }
  // Each wake-up checks done again, so a wake without completion just waits once more.
  while (!connect.done()) {
    if (!co_await notifier->wait()) {
      // Abandoned (time limit, room closed): the connect task goes too.
      connect.cancel();
      co_return Fail(OpenRoomError::closed());
    }
  }
  std::optional<ConnectResult> connected = connect.take();
  // An empty take is the connect task ending without a result, reported as closed just like a
  // shutdown.
  if (!connected) co_return Fail(OpenRoomError::closed());
  if (!*connected) {
    co_return Fail(OpenRoomError::connect(quic::to_string(connected->error())));
  }
  webtransport::ConnectSessionResult session = std::move(**connected);

  auto room_stream = co_await session.connection->open_bi();
  if (!room_stream) {
    co_return Fail(OpenRoomError(SessionError::connection(quic::to_string(room_stream.error()))));
  }
  std::vector<uint8_t> head;
  // The frame names the session id; encoding fails only when a number exceeds the variable-length
  // integer range.
  if (!h3::encode_h3_frame(h3::WebTransportBidiStreamFrame{session.session_id}, head)) {
    co_return Fail(OpenRoomError(SessionError::var_int_bounds_exceeded()));
  }
  if (auto written = co_await room_stream->send.write_all(head); !written) {
    co_return Fail(OpenRoomError(SessionError::write(quic::to_string(written.error()))));
  }
  std::vector<uint8_t> hello_frame;
  msgpack::MsgpackWriter writer(hello_frame);
  encode_bidi_hello_room(hello, writer);
  // The writer records its failures instead of returning them, so its status is checked once after
  // the whole hello is encoded.
  if (auto encoded = writer.status(); !encoded) {
    co_return Fail(OpenRoomError::invalid_server_hello(encoded.error().to_string()));
  }
  if (auto written = co_await room_stream->send.write_all(hello_frame); !written) {
    co_return Fail(OpenRoomError::invalid_server_hello(quic::to_string(written.error())));
  }

  auto rest = co_await read_hello_answer(room_stream->recv);
  if (!rest) co_return Fail(std::move(rest).error());
  // The bytes that followed the answer go to the session, so no room data read along with the
  // answer is lost.
  auto opened = co_await RoomSession::start(std::move(session), std::move(*room_stream), *rest,
                                            std::move(unread_events));
  // establish swaps the pending canceller for the live connection; a shutdown after registration
  // makes it false, and the new session is dropped with the failure.
  if (!pool->establish(connection_id, opened->connection()))
    co_return Fail(OpenRoomError::closed());
  // The registration moves into the result, so the table entry now lasts as long as the opened
  // room.
  co_return OpenedRoom{std::move(registration), std::move(opened), http::to_string(server)};
}

}  // namespace varn::client
