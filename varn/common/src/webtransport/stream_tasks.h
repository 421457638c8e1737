// The tasks that keep an HTTP/3 connection's streams: our control stream,
// the peer's control stream, the peer's QPACK streams (held idle), and the
// acceptor of bidirectional streams the peer opens. Each runs on the
// connection's executor, holds a shared handle of the connection and ends
// when the connection does (or, for a single stream, when it is done with
// that stream). Faults close the whole connection with an HTTP/3 code.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "varn/base/src/result.h"
#include "varn/common/src/buffer_chain.h"
#include "varn/common/src/quic/connection.h"
#include "varn/common/src/quic/quic_error.h"

namespace varn::webtransport {

// The most bytes taken from a stream per read.
inline constexpr size_t kReadChunkBytes = 8192;

// Reads one QUIC varint from the front of a stream: exactly its bytes (1,
// then the rest the first byte announces), nothing after it.
// Errors: the stream's read error; kFinishedEarly when it ended first.
asio::awaitable<Result<uint64_t, quic::StreamError>> read_stream_varint(quic::RecvStream& stream);

// Opens our control stream, writes the stream type and our SETTINGS (26
// bytes) and holds the stream, never finished, until the connection ends.
// Closes the connection with 0x103 when the stream cannot be opened, 0x101
// when SETTINGS cannot be written.
asio::awaitable<void> run_own_control_stream(std::shared_ptr<quic::Connection> connection);

// Reads the peer's control stream after its type byte (`buffered`: bytes
// already read past it) and closes the connection with the code and reason
// of the first violation: missing SETTINGS, datagrams disabled, a further
// known or unknown frame, the stream's end or reset. Ends without a close
// when the connection itself ended.
asio::awaitable<void> run_peer_control_stream(std::shared_ptr<quic::Connection> connection,
                                              quic::RecvStream stream, BufferChain buffered);

// Holds a QPACK stream of the peer open: we announce no dynamic table, so
// any data on it is a fault of that stream alone (stopped with 0x102).
// `has_data`: bytes already read past its type.
asio::awaitable<void> hold_kept_open_stream(quic::RecvStream stream, bool has_data);

// Watches the CONNECT stream for the life of the session: extra data is
// logged and discarded; its end or failure closes the connection with 0x100
// "webtransport session was closed". The send half is held, never written.
asio::awaitable<void> read_session_stream_tail(std::shared_ptr<quic::Connection> connection,
                                               quic::BiStream stream);

// Answers every bidirectional stream the peer opens, one at a time: streams
// that do not begin with a request head are stopped (0x10d) or, when they
// name another session, reset (0x10b); a request is answered 421, 400 or 501
// (never 200: this connection already carries `session_id`) and its stream
// then stopped with 0x100. Ends when the connection stops accepting.
asio::awaitable<void> accept_request_streams(std::shared_ptr<quic::Connection> connection,
                                             uint64_t session_id);

}  // namespace varn::webtransport
