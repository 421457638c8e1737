// The writer task of one reliable peer socket: a WebTransport unidirectional
// stream carrying the socket hello, then each message as its length (a
// MessagePack unsigned integer) and its bytes.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "varn/common/src/quic/connection.h"
#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/runtime/watch.h"

namespace varn::client {

// Where a socket's stream goes: the session current when it is first used.
// Held weakly: whoever publishes the target must not keep the connection up
// (nor end it on another thread after its runtime is gone).
struct SocketTarget {
  std::weak_ptr<quic::Connection> connection;
  uint64_t session_id = 0;
};

struct ReliableWriterIo {
  // Set once by the room client when its session exists; closed with the room.
  runtime::WatchReceiver<std::optional<SocketTarget>> session;
  // Messages in the order sent. The writer closes it when it ends, so later
  // sends fail and the socket reports "socket closed".
  runtime::Receiver<std::vector<uint8_t>> messages;
  // Bytes queued and not yet handed to the stream; the sender adds each
  // message's length, the writer takes it off piece by piece.
  std::shared_ptr<std::atomic<uint64_t>> pending_bytes;
  // The encoded socket hello (one MessagePack value).
  std::vector<uint8_t> hello;
  int32_t priority = 0;
};

// Runs until the message queue is closed and drained, the session never
// comes (its cell closed), a stream operation fails, the peer stops the
// stream (also while nothing is being written: the next send then fails
// rather than being taken and lost), or the session's connection ends.
// Messages sent before the session exists are kept and written first, in
// order. On any end the queue is closed, every message still queued is
// dropped and its length taken off the pending counter, and the stream is
// finished; a detached task then holds the connection until the peer has all
// of the stream's bytes (or stopped it, or the connection ended). Failures
// are not reported: the socket's later sends see the closed queue.
asio::awaitable<void> run_reliable_writer(ReliableWriterIo io);

}  // namespace varn::client
