#include "varn/common/src/webtransport/uni_acceptor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <string>

#include "varn/base/src/log.h"
#include "varn/common/src/h3/error_code.h"
#include "varn/common/src/h3/uni_stream.h"
#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/webtransport/stream_tasks.h"

namespace varn::webtransport {
namespace {

// Reads the hello: one MessagePack value off the front of the stream.
// Errors: "unexpected end of file" when the stream ends before any byte of
// it, "bytes remaining on stream" inside it, the read error's text or the
// framing error.
asio::awaitable<Result<void, std::string>> read_hello(AcceptedUniStream& accepted) {
  msgpack::MsgpackFrameDecoder decoder;
  std::vector<uint8_t>& buffer = accepted.buffered;
  while (true) {
    auto chunk = co_await accepted.stream.read_chunk(kReadChunkBytes);
    if (!chunk) co_return Fail(quic::to_string(chunk.error()));
    if (*chunk) buffer.insert(buffer.end(), (*chunk)->begin(), (*chunk)->end());
    accepted.finished = !*chunk;
    if (accepted.finished && buffer.empty()) co_return Fail(std::string("unexpected end of file"));
    auto frame = accepted.finished ? decoder.decode_eof(buffer) : decoder.decode(buffer);
    if (!frame) co_return Fail(frame.error().to_string());
    if (!*frame) {
      if (accepted.finished) co_return Fail(std::string("unexpected end of file"));
      continue;
    }
    auto value_end = buffer.begin() + static_cast<std::ptrdiff_t>(**frame);
    accepted.hello.assign(buffer.begin(), value_end);
    buffer.erase(buffer.begin(), value_end);
    co_return Result<void, std::string>();
  }
}

}  // namespace

std::shared_ptr<UniStreamCredit> make_uni_stream_credit(
    const std::shared_ptr<quic::Connection>& connection) {
  // A weak handle: the credit must not keep a finished connection alive.
  std::weak_ptr<quic::Connection> weak = connection;
  return UniStreamCredit::create([weak](uint32_t limit) {
    if (auto strong = weak.lock()) strong->set_max_incoming_uni_streams(limit);
  });
}

asio::awaitable<void> accept_uni_streams(std::shared_ptr<quic::Connection> connection,
                                         std::shared_ptr<UniStreamCredit> credit,
                                         runtime::Sender<AcceptedUniStream> out) {
  auto executor = co_await asio::this_coro::executor;
  bool control_seen = false;
  while (true) {
    auto accepted_stream = co_await connection->accept_uni();
    if (!accepted_stream) co_return;
    quic::RecvStream stream = std::move(*accepted_stream);
    auto type = co_await read_stream_varint(stream);
    if (!type) continue;

    switch (h3::uni_stream_action(*type, control_seen)) {
      case h3::UniStreamAction::kReadControl:
        control_seen = true;
        asio::co_spawn(executor,
                       run_peer_control_stream(connection, std::move(stream), BufferChain()),
                       asio::detached);
        break;
      case h3::UniStreamAction::kCloseConnection: {
        auto close = h3::close_for(h3::H3Fault::kMultipleControlStreams);
        connection->close(h3::to_wire(close.code), close.reason);
        break;
      }
      case h3::UniStreamAction::kHoldOpen:
        asio::co_spawn(executor, hold_kept_open_stream(std::move(stream), false), asio::detached);
        break;
      case h3::UniStreamAction::kStopSending:
        if (static log::RateLimit limit; auto line = limit.admit()) {
          if (*type == h3::kStreamTypePush) {
            log::warn("h3 push not implemented", {}, *line);
          } else {
            log::warn("failed reading stream type: StreamType(" + std::to_string(*type) + ")", {},
                      *line);
          }
        }
        stream.stop(h3::to_wire(h3::stream_code_for(*type == h3::kStreamTypePush
                                                        ? h3::StreamFault::kPushStream
                                                        : h3::StreamFault::kUnknownStreamType)));
        break;
      case h3::UniStreamAction::kWebTransport: {
        auto session_id = co_await read_stream_varint(stream);
        if (!session_id) break;
        AcceptedUniStream accepted{*session_id, {},    std::move(stream),
                                   {},          false, credit->acquire()};
        auto hello = co_await read_hello(accepted);
        if (!hello) {
          static log::RateLimit limit;
          if (auto line = limit.admit()) {
            log::warn("reading hello for new uni stream failed", {{"error", hello.error()}}, *line);
          }
          break;  // dropping `accepted` releases its slot
        }
        out.send(std::move(accepted));
        break;
      }
    }
  }
}

}  // namespace varn::webtransport
