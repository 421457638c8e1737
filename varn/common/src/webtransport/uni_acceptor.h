// Acceptance of the unidirectional streams a room server opens: HTTP/3
// control and QPACK streams are handled here, WebTransport streams are read
// up to their socket hello and handed on, under stream credit.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "varn/common/src/buffer_chain.h"
#include "varn/common/src/quic/connection.h"
#include "varn/common/src/runtime/channel.h"
#include "varn/common/src/webtransport/uni_stream_credit.h"

namespace varn::webtransport {

// A WebTransport stream the server opened, read up to and including its
// hello. Holds a credit slot until dropped.
struct AcceptedUniStream {
  uint64_t session_id = 0;
  // The hello: the stream's first MessagePack value, as sent (its reader
  // decodes it).
  std::vector<uint8_t> hello;
  quic::RecvStream stream;
  // Bytes read past the hello; the stream's data begins with them.
  std::vector<uint8_t> buffered;
  // Whether the stream already ended after `buffered`.
  bool finished = false;
  UniStreamSlot slot;
};

// What one incoming stream may take before it is handed on. A socket hello
// is a few dozen bytes, written together with the stream's header as the
// stream opens, so a stream that needs more, or longer, is refused rather
// than kept: each one waiting holds a stream of the connection and a
// credit slot.
struct UniStreamHeadLimits {
  size_t hello_bytes = 64 * 1024;
  // From the stream's acceptance to its whole hello (for an HTTP/3 stream:
  // to its type). Generous for a loaded peer on a slow path.
  std::chrono::milliseconds time = std::chrono::seconds(10);
};

// The credit of `connection`: new limits go to its incoming stream limit.
std::shared_ptr<UniStreamCredit> make_uni_stream_credit(
    const std::shared_ptr<quic::Connection>& connection);

// Accepts the connection's incoming unidirectional streams until accepting
// fails (the connection ended); `out` ends once the last stream accepted
// before that is handed on or dropped. Each stream's head (type, session
// id, hello) is read by a task of its own, so a stream that stalls holds up
// only itself:
//  - 0x00: the first starts run_peer_control_stream; a second closes the
//    connection with 0x103 "multiple control streams per connection";
//  - 0x02, 0x03: held open by hold_kept_open_stream;
//  - 0x54: session id and hello read, then sent to `out` with a slot of
//    `credit`; a stream that ends or fails before a whole MessagePack value
//    is dropped (its slot released), one whose hello is larger than
//    `limits.hello_bytes` is stopped with 0x107 and one that is malformed
//    with 0x101, each logged (rate-limited);
//  - 0x01 and any other type: stopped with 0x103;
//  - a stream whose type or session id cannot be read: dropped silently;
//  - a stream whose head is not whole within `limits.time`: stopped with
//    0x10d and logged (rate-limited).
// Streams queue in `out` until taken, so none arriving before the session's
// consumer exists is lost.
asio::awaitable<void> accept_uni_streams(std::shared_ptr<quic::Connection> connection,
                                         std::shared_ptr<UniStreamCredit> credit,
                                         runtime::Sender<AcceptedUniStream> out,
                                         UniStreamHeadLimits limits = {});

}  // namespace varn::webtransport
