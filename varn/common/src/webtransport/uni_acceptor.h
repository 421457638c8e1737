// Acceptance of the unidirectional streams a room server opens: HTTP/3
// control and QPACK streams are handled here, WebTransport streams are read
// up to their socket hello and handed on, under stream credit.
#pragma once

#include <asio/awaitable.hpp>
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

// The credit of `connection`: new limits go to its incoming stream limit.
std::shared_ptr<UniStreamCredit> make_uni_stream_credit(
    const std::shared_ptr<quic::Connection>& connection);

// Accepts the connection's incoming unidirectional streams one at a time
// until accepting fails (the connection ended), then ends `out`:
//  - 0x00: the first starts run_peer_control_stream; a second closes the
//    connection with 0x103 "multiple control streams per connection";
//  - 0x02, 0x03: held open by hold_kept_open_stream;
//  - 0x54: session id and hello read, then sent to `out` with a slot of
//    `credit`; a stream that ends or fails before a whole MessagePack value
//    is logged and dropped (its slot released);
//  - 0x01 and any other type: stopped with 0x103;
//  - a stream whose type or session id cannot be read: dropped silently.
// Streams queue in `out` until taken, so none arriving before the session's
// consumer exists is lost.
asio::awaitable<void> accept_uni_streams(std::shared_ptr<quic::Connection> connection,
                                         std::shared_ptr<UniStreamCredit> credit,
                                         runtime::Sender<AcceptedUniStream> out);

}  // namespace varn::webtransport
