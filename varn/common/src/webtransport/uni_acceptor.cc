#include "varn/common/src/webtransport/uni_acceptor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <string>
#include <variant>

#include "varn/base/src/log.h"
#include "varn/common/src/h3/error_code.h"
#include "varn/common/src/h3/uni_stream.h"
#include "varn/common/src/msgpack/skip.h"
#include "varn/common/src/runtime/race.h"
#include "varn/common/src/webtransport/stream_tasks.h"

namespace varn::webtransport {
namespace {

// Why a WebTransport stream's hello was refused: the display text, and the
// fault the stream is stopped with (none when it ended or failed by itself).
struct HelloFailure {
  std::string text;
  std::optional<h3::StreamFault> fault;
};

HelloFailure hello_too_large(size_t limit) {
  return {"hello larger than " + std::to_string(limit) + " bytes", h3::StreamFault::kHelloTooLarge};
}

HelloFailure hello_ended(std::string text) {
  return {std::move(text), std::nullopt};
}

HelloFailure hello_malformed(std::string text) {
  return {std::move(text), h3::StreamFault::kMalformedHello};
}

// One incoming stream while its head is read: shared between the task that
// reads it, which a time limit may abandon while it unwinds, and the task
// that stops the stream then. What read_head read stays here.
struct IncomingHead {
  // The part of the head being read, so that a time limit that runs out
  // says which.
  enum class Part : uint8_t { kType, kSessionId, kHello };

  explicit IncomingHead(quic::RecvStream received) : stream(std::move(received)) {}
  quic::RecvStream stream;
  Part reading = Part::kType;
  uint64_t session_id = 0;
  std::vector<uint8_t> hello;
  std::vector<uint8_t> buffered;  // read past the hello
  bool finished = false;
  UniStreamSlot slot;
};

// Reads the hello: one MessagePack value off the front of the stream, of at
// most `limit` bytes. Errors: "unexpected end of file" when the stream ends
// before any byte of it, "bytes remaining on stream" inside it, the read
// error's text, the framing error or the size cap.
asio::awaitable<Result<void, HelloFailure>> read_hello(IncomingHead& head, size_t limit) {
  // The decoder refuses a value past the limit as soon as its bytes or the
  // lengths its headers announce show it, before the rest arrives.
  msgpack::MsgpackFrameDecoder decoder(limit);
  std::vector<uint8_t>& buffer = head.buffered;
  while (true) {
    auto chunk = co_await head.stream.read_chunk(kReadChunkBytes);
    if (!chunk) co_return Fail(hello_ended(quic::to_string(chunk.error())));
    if (*chunk) buffer.insert(buffer.end(), (*chunk)->begin(), (*chunk)->end());
    head.finished = !*chunk;
    if (head.finished && buffer.empty()) co_return Fail(hello_ended("unexpected end of file"));
    auto frame = head.finished ? decoder.decode_eof(buffer) : decoder.decode(buffer);
    if (!frame) {
      if (frame.error() == msgpack::CodecError::frame_too_large(limit)) {
        co_return Fail(hello_too_large(limit));
      }
      if (head.finished) co_return Fail(hello_ended(frame.error().to_string()));
      co_return Fail(hello_malformed(frame.error().to_string()));
    }
    if (!*frame) {
      if (head.finished) co_return Fail(hello_ended("unexpected end of file"));
      continue;
    }
    auto value_end = buffer.begin() + static_cast<std::ptrdiff_t>(**frame);
    head.hello.assign(buffer.begin(), value_end);
    buffer.erase(buffer.begin(), value_end);
    co_return Result<void, HelloFailure>();
  }
}

// Peers cause these, so each is logged at most once a second.
void log_hello_failure(std::string_view text) {
  static log::RateLimit limit;
  if (auto line = limit.admit()) {
    log::warn("webtransport.uni_stream_hello_failed", {{"error", text}}, *line);
  }
}

void log_head_timed_out(IncomingHead::Part part, std::chrono::milliseconds time) {
  std::string error = "not complete within " + std::to_string(time.count()) + " ms";
  if (part == IncomingHead::Part::kHello) return log_hello_failure(error);
  static log::RateLimit limit;
  if (auto line = limit.admit()) {
    log::warn(part == IncomingHead::Part::kType ? "webtransport.uni_stream_type_failed"
                                                : "webtransport.uni_stream_session_id_failed",
              {{"error", error}}, *line);
  }
}

// What the acceptor and the tasks reading each stream's head share. Pool
// thread only.
struct AcceptorState {
  std::shared_ptr<quic::Connection> connection;
  std::shared_ptr<UniStreamCredit> credit;
  runtime::Sender<AcceptedUniStream> out;
  UniStreamHeadLimits limits;
  bool control_seen = false;
};

// What reading a stream's head came to.
struct HeadUnreadable {};  // its type or session id: dropped silently
struct HelloRead {};       // a WebTransport stream, ready to hand on
using HeadOutcome =
    std::variant<HeadUnreadable, uint64_t /* another type */, HelloRead, HelloFailure>;

// Reads the type and, for a WebTransport stream, the session id and hello
// (taking a credit slot first).
asio::awaitable<HeadOutcome> read_head(std::shared_ptr<IncomingHead> head,
                                       std::shared_ptr<AcceptorState> state) {
  auto type = co_await read_stream_varint(head->stream);
  if (!type) co_return HeadUnreadable{};
  if (*type != h3::kStreamTypeWebTransport) co_return *type;
  head->reading = IncomingHead::Part::kSessionId;
  auto session_id = co_await read_stream_varint(head->stream);
  if (!session_id) co_return HeadUnreadable{};
  head->session_id = *session_id;
  head->reading = IncomingHead::Part::kHello;
  head->slot = state->credit->acquire();
  auto hello = co_await read_hello(*head, state->limits.hello_bytes);
  if (!hello) co_return std::move(hello.error());
  co_return HelloRead{};
}

void stop_for(quic::RecvStream& stream, h3::StreamFault fault) {
  stream.stop(h3::to_wire(h3::stream_code_for(fault)));
}

void act_on_type(const asio::any_io_executor& executor, AcceptorState& state, uint64_t type,
                 quic::RecvStream stream) {
  switch (h3::uni_stream_action(type, state.control_seen)) {
    case h3::UniStreamAction::kReadControl:
      state.control_seen = true;
      asio::co_spawn(executor,
                     run_peer_control_stream(state.connection, std::move(stream), BufferChain()),
                     asio::detached);
      break;
    case h3::UniStreamAction::kCloseConnection: {
      auto close = h3::close_for(h3::H3Fault::kMultipleControlStreams);
      state.connection->close(h3::to_wire(close.code), close.reason);
      break;
    }
    case h3::UniStreamAction::kHoldOpen:
      asio::co_spawn(executor, hold_kept_open_stream(std::move(stream), false), asio::detached);
      break;
    case h3::UniStreamAction::kStopSending: {
      static log::RateLimit limit;
      if (auto line = limit.admit()) {
        if (type == h3::kStreamTypePush) {
          log::warn("h3.push_stream_refused", {}, *line);
        } else {
          log::warn("h3.unknown_stream_type", {{"type", type}}, *line);
        }
      }
      stop_for(stream, type == h3::kStreamTypePush ? h3::StreamFault::kPushStream
                                                   : h3::StreamFault::kUnknownStreamType);
      break;
    }
    case h3::UniStreamAction::kWebTransport:
      break;  // read_head took it
  }
}

asio::awaitable<void> take_incoming_stream(std::shared_ptr<AcceptorState> state,
                                           quic::RecvStream stream) {
  auto executor = co_await asio::this_coro::executor;
  auto head = std::make_shared<IncomingHead>(std::move(stream));
  auto outcome = co_await runtime::with_time_limit(read_head(head, state), state->limits.time);
  if (!outcome) {
    log_head_timed_out(head->reading, state->limits.time);
    stop_for(head->stream, h3::StreamFault::kHelloTimedOut);
    co_return;  // the slot, if taken, goes with the abandoned read
  }
  if (auto* type = std::get_if<uint64_t>(&*outcome)) {
    act_on_type(executor, *state, *type, std::move(head->stream));
  } else if (std::holds_alternative<HelloRead>(*outcome)) {
    state->out.send(AcceptedUniStream{head->session_id, std::move(head->hello),
                                      std::move(head->stream), std::move(head->buffered),
                                      head->finished, std::move(head->slot)});
  } else if (auto* failure = std::get_if<HelloFailure>(&*outcome)) {
    log_hello_failure(failure->text);
    if (failure->fault) stop_for(head->stream, *failure->fault);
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
                                         runtime::Sender<AcceptedUniStream> out,
                                         UniStreamHeadLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<AcceptorState>(
      AcceptorState{connection, std::move(credit), std::move(out), limits});
  while (true) {
    auto accepted_stream = co_await connection->accept_uni();
    if (!accepted_stream) co_return;
    asio::co_spawn(executor, take_incoming_stream(state, std::move(*accepted_stream)),
                   asio::detached);
  }
}

}  // namespace varn::webtransport
