// A room session's traffic: the events it takes in (room-stream frames,
// datagrams, peer-socket streams) and the frames it sends on the room stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/client_lib/src/session/frame_limit.h"
#include "varn/client_lib/src/session/unread_bytes.h"
#include "varn/common/src/msgpack/errors.h"
#include "varn/common/src/quic/connection.h"
#include "varn/common/src/room/call.h"
#include "varn/common/src/runtime/async_mutex.h"
#include "varn/common/src/socket/socket_hello.h"
#include "varn/common/src/webtransport/framed_write_buffer.h"
#include "varn/common/src/webtransport/session_connect.h"
#include "varn/common/src/webtransport/uni_acceptor.h"

namespace varn::client {

// One MessagePack value received on the room stream.
struct SessionMessage {
  std::vector<uint8_t> bytes;
};
// One QUIC datagram, as received.
struct SessionDatagram {
  std::vector<uint8_t> bytes;
};
// The room stream carried bytes that are no frame, or a frame longer than
// kMaxRoomFrameBytes: the last event of the room stream.
struct SessionFrameError {
  msgpack::CodecError error;
};
// A peer-socket stream the server opened, its hello read. Holds a credit
// slot until dropped.
struct AcceptedSocketStream {
  uint64_t session_id = 0;
  // The socket the stream carries, from its hello.
  HelloSocket hello;
  quic::RecvStream stream;
  // Bytes read past the hello; the stream's data begins with them.
  std::vector<uint8_t> buffered;
  // Whether the stream already ended after `buffered`.
  bool finished = false;
  webtransport::UniStreamSlot slot;
};
using SessionEvent =
    std::variant<SessionMessage, SessionDatagram, AcceptedSocketStream, SessionFrameError>;

// Writes frames to a QUIC send stream through a FramedWriteBuffer.
// Errors of write_frame and flush: CodecError kIo with the stream's error
// text, or "failed to write frame to transport" for a write that took nothing.
class FramedStreamWriter {
 public:
  explicit FramedStreamWriter(quic::SendStream stream) : stream_(std::move(stream)) {}

  quic::SendStream& stream() { return stream_; }
  // Adds one frame, first writing out the buffer when it holds 8,192 bytes
  // or more.
  asio::awaitable<Result<void, msgpack::CodecError>> write_frame(std::span<const uint8_t> frame);
  // Writes out everything buffered.
  asio::awaitable<Result<void, msgpack::CodecError>> flush();

 private:
  quic::SendStream stream_;
  webtransport::FramedWriteBuffer buffer_;
};

// A session is built once the room stream's hello has been answered. Its
// owner (one task) takes events with next_event(); any task may send.
// Dropping the session closes its QUIC connection, which ends every task
// that still reads from it.
class RoomSession {
 public:
  // `room_buffered`: room-stream bytes already read past the hello answer.
  // `unread_events`: the room's server events that wait for the program;
  // while they are past their limit the room stream is not read on (QUIC
  // flow control then holds the server back), and datagrams and peer
  // streams still flow. Must be called on the connection's executor.
  static asio::awaitable<std::unique_ptr<RoomSession>> start(
      webtransport::ConnectSessionResult connected, quic::BiStream room_stream,
      std::vector<uint8_t> room_buffered, std::shared_ptr<UnreadBytes> unread_events);
  ~RoomSession();
  RoomSession(const RoomSession&) = delete;
  RoomSession& operator=(const RoomSession&) = delete;

  // Ends the room stream after every call written so far and waits until
  // the server has acknowledged all of it, so that a leaving room's last
  // calls are not cut off by the connection's close. Errors: CodecError kIo
  // with the stream's error text. A finish given up by a time limit may
  // still be unwinding when the session is dropped: it holds what it writes
  // with.
  asio::awaitable<Result<void, msgpack::CodecError>> finish_room_stream();

  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }
  uint64_t session_id() const { return session_id_; }

  // The next event, in the order the inputs delivered them (each input
  // holds at most a few events ahead of the caller, so none can starve the
  // others); none is read ahead and lost. A framing failure of the room
  // stream comes as a SessionFrameError. Nullopt once the room stream ended
  // or failed, datagrams could no longer be read, the acceptor ended, or a
  // peer stream named another session (that stream is dropped); and on
  // every call after that. Takes what is queued without a wait, and waits
  // on one wake-up the session keeps. A wait that was cancelled may still
  // be unwinding when the session is dropped: it touches only state it
  // shares with the readers.
  asio::awaitable<std::optional<SessionEvent>> next_event();

  // Why the room stream ended the sequence when the server stopped reading
  // it (kStopped) or reset its own side (kReset), with the server's code;
  // nullopt for every other end. A stop ends the sequence as soon as it
  // arrives: calls written from then on would be lost without a word.
  std::optional<quic::StreamError> room_stream_error() const;

  // Writes one call as one MessagePack value on the room stream. Calls go
  // out whole and in the order their senders asked.
  // Errors: CodecError kFraming when the call cannot be encoded (nothing is
  // written), kIo from the stream ("failed to write frame to transport" for
  // a write that took nothing). A send that was cancelled may still be
  // unwinding when the session is dropped: it holds what it writes with.
  asio::awaitable<Result<void, msgpack::CodecError>> send_call(const Call& call);

  // The queue and wake-ups shared with the readers of the three inputs.
  struct Inputs;
  // The room stream's writer and the lock that keeps its calls whole,
  // shared with the sends in flight.
  struct RoomSender {
    explicit RoomSender(quic::SendStream stream) : writer(std::move(stream)) {}
    runtime::AsyncMutex mutex;
    FramedStreamWriter writer;
  };

 private:
  RoomSession(std::shared_ptr<quic::Connection> connection, uint64_t session_id,
              std::shared_ptr<Inputs> inputs, quic::SendStream room_send);

  std::shared_ptr<quic::Connection> connection_;
  uint64_t session_id_;
  std::shared_ptr<Inputs> inputs_;
  std::shared_ptr<RoomSender> room_sender_;
};

}  // namespace varn::client
