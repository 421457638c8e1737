#include "varn/client_lib/src/worker/worker.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <variant>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/connect.h"
#include "varn/client_lib/src/room/backoff.h"
#include "varn/client_lib/src/room/join_data.h"
#include "varn/client_lib/src/socket/socket_routing.h"
#include "varn/client_lib/src/worker/datagrams.h"
#include "varn/client_lib/src/worker/server_events.h"
#include "varn/common/src/random.h"
#include "varn/common/src/room/call.h"
#include "varn/common/src/runtime/race.h"

namespace varn::client {
namespace {

using runtime::ChildTask;
using runtime::Notifier;
using runtime::wait_done;

struct ChannelEnded {};
using CommandOutcome = std::variant<RoomCommand, ChannelEnded>;

using CommandTask = ChildTask<std::optional<RoomCommand>>;
using AttemptTask = ChildTask<Result<OpenedRoom, ConnectFailure>>;
// The event reader and the command writer of a connection: each ends with
// why the connection should end.
using PhaseTask = ChildTask<RoomError>;

// The give-up limits (see worker.h).
constexpr uint64_t kFirstConnectMaxAttempts = 3;
constexpr uint64_t kMaxAuthorizationFailures = 3;
// How long a closing room waits for the server to take its last calls.
constexpr std::chrono::milliseconds kCloseFlushLimit{1000};

asio::awaitable<std::optional<RoomCommand>> receive_command(
    runtime::Receiver<RoomCommand>& commands) {
  // Aborted only when the worker stops listening, at its end.
  std::error_code ignored;
  co_return co_await commands.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<Result<OpenedRoom, ConnectFailure>> attempt_after(std::chrono::nanoseconds delay,
                                                                  ConnectState& state,
                                                                  std::shared_ptr<RoomShared> room,
                                                                  Bytes user_data) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return co_await connect_room(state, std::move(room), std::move(user_data));
}

bool gives_up(const ConnectFailure& failure, bool ever_connected) {
  if (ever_connected) return failure.authorization_failures >= kMaxAuthorizationFailures;
  return failure.authorization_failures != 0 || failure.attempts >= kFirstConnectMaxAttempts;
}

bool ends_room(const RoomError& error) {
  return error.kind == RoomError::Kind::kAbandoned || error.kind == RoomError::Kind::kRequested;
}

// Lets go of the room's event handler when the worker's frame goes, at its
// end or with the pool's runtime: the binding's streams then end.
class DownstreamRelease {
 public:
  explicit DownstreamRelease(std::weak_ptr<RoomShared> room) : room_(std::move(room)) {}
  ~DownstreamRelease() {
    if (auto room = room_.lock()) room->downstream().release();
  }

 private:
  std::weak_ptr<RoomShared> room_;
};

class RoomWorker {
 public:
  RoomWorker(WorkerArgs args, const asio::any_io_executor& executor)
      : room_(std::move(args.room)),
        sockets_(std::move(args.sockets)),
        commands_(std::move(args.commands)),
        filter_(std::move(args.filter)),
        executor_(executor),
        notifier_(std::make_shared<Notifier>(executor)),
        inbound_(executor, sockets_),
        rng_(seed_small_rng()) {}

  asio::awaitable<void> run() {
    log::info("room.starting_connection", {{"room", room_id()}});
    report(RoomStatus::kJoining, "initial connect");
    listen_for_command();
    RoomError end = co_await keep_joined();
    // From here on the room reads as closed and takes no command, and
    // socket writers still waiting for a connection give up.
    commands_.close();
    if (auto room = room_.lock()) room->close_connection_slot();
    log::info("room.closed", {{"room", room_id()}, {"reason", to_string(end)}});
    report(RoomStatus::kClosed, to_string(end));
    command_->cancel();
    co_await wait_done(*command_, *notifier_);
  }

 private:
  asio::awaitable<RoomError> keep_joined() {
    bool ever_connected = false;
    for (;;) {
      auto connected = co_await connect_cycle(ever_connected);
      if (auto* end = std::get_if<RoomError>(&connected)) co_return std::move(*end);
      RoomError lost = co_await run_connected(std::move(std::get<OpenedRoom>(connected)));
      filter_->connection_ended();
      if (ends_room(lost)) co_return lost;
      report(RoomStatus::kJoining, to_string(lost));
      ever_connected = true;
    }
  }

  // Attempts until one opens the room (the opened room) or the room ends
  // (its error). The room is held for the whole cycle.
  asio::awaitable<std::variant<OpenedRoom, RoomError>> connect_cycle(bool ever_connected) {
    auto room = room_.lock();
    if (!room) co_return RoomError::abandoned();
    connect_.options = read_room_connect_options(*room);
    for (;;) {
      // Each attempt is a connection of the filter's: a cipher gives each
      // attempt's hello a fresh key, so no two hellos share a frame.
      filter_->connection_begins();
      auto attempt = co_await attempt_once(room);
      if (auto* opened = std::get_if<OpenedRoom>(&attempt)) co_return std::move(*opened);
      filter_->connection_ended();
      if (auto* end = std::get_if<RoomError>(&attempt)) co_return std::move(*end);
      const ConnectFailure& failure = std::get<ConnectFailure>(attempt);
      if (gives_up(failure, ever_connected)) co_return RoomError::connect(failure.message);
      report(RoomStatus::kJoining, failure.message);
    }
  }

  // One connect attempt after its backoff delay, its hello sealed first:
  // the opened room, the error that ends the room, or why it failed.
  asio::awaitable<std::variant<OpenedRoom, RoomError, ConnectFailure>> attempt_once(
      std::shared_ptr<RoomShared> room) {
    auto user_data = prepare_connect_attempt(*room, *filter_);
    if (!user_data) co_return std::move(user_data).error();
    std::chrono::nanoseconds delay;
    {
      std::lock_guard lock(room->backoff_mutex());
      delay = next_reconnect_delay(room->backoff(), std::chrono::steady_clock::now(),
                                   random_unit_f32());
    }
    AttemptTask attempt(executor_, attempt_after(delay, connect_, room, std::move(*user_data)),
                        notifier_);
    for (;;) {
      if (command_->done() && (!attempt.done() || coin())) {
        if (auto end = take_command_while_connecting()) {
          attempt.cancel();
          co_await wait_done(attempt, *notifier_);
          co_return std::move(*end);
        }
        continue;
      }
      if (attempt.done()) break;
      co_await notifier_->wait();
    }
    auto result = attempt.take();
    if (!result) co_return RoomError::connect("connect attempt failed");
    if (*result) co_return std::move(**result);
    co_return std::move(*result).error();
  }

  // While connecting, calls are dropped. A RefreshUserData is not lost: the
  // filter that asked for it still says so once the attempt has joined
  // (own_user_data_due), and the next hello carries the user data anyway.
  // Returns the error that ends the room, if any.
  std::optional<RoomError> take_command_while_connecting() {
    CommandOutcome outcome = take_command();
    if (std::holds_alternative<ChannelEnded>(outcome)) return RoomError::abandoned();
    if (std::holds_alternative<CloseCommand>(std::get<RoomCommand>(outcome))) {
      return RoomError::requested();
    }
    return std::nullopt;
  }

  // Pumps the connection until it ends; returns why it ended. An event
  // reader and a command writer run side by side, started once; whichever
  // ends first ends the connection, and the other is cancelled and
  // awaited.
  asio::awaitable<RoomError> run_connected(OpenedRoom opened) {
    RoomSession& session = *opened.session;
    {
      auto room = room_.lock();
      if (!room) co_return RoomError::abandoned();
      room->current_connection()->set(
          RoomConnection{session.connection(), session.session_id(), opened.server_url});
    }
    report(RoomStatus::kJoined, "");

    // The writer takes the commands from here on, starting with one the
    // connecting phase's listener may already hold. A cancelled receive
    // took nothing.
    command_->cancel();
    co_await wait_done(*command_, *notifier_);
    std::deque<RoomCommand> held;
    // A request to send the own user data again that came while connecting,
    // after the hello was sealed (a password change), is carried out before
    // anything else: until then the peers could read nothing this side sends.
    if (filter_->own_user_data_due()) held.emplace_back(RefreshUserDataCommand{});
    if (auto taken = command_->take(); taken && *taken) held.push_back(std::move(**taken));

    closing_.reset();
    PhaseTask reader(executor_, read_events(session), notifier_);
    PhaseTask writer(executor_, write_commands(session, std::move(held)), notifier_);
    while (!reader.done() && !writer.done()) co_await notifier_->wait();
    const bool reader_first = reader.done();
    reader.cancel();
    writer.cancel();
    co_await wait_done(reader, *notifier_);
    co_await wait_done(writer, *notifier_);

    RoomError ended = RoomError::connection_lost();
    if (auto first = reader_first ? reader.take() : writer.take()) {
      ended = std::move(*first);
    } else {
      // Ended by an exception, which only a cancellation throws.
      ended = reader_first ? session_end_error(session) : RoomError::encode({"send cancelled", {}});
    }
    // A close that waited behind calls the writer had not taken when the
    // connection ended still ends the room with its reason.
    if (!closing_) {
      closing_ = take_queued_close();
      if (closing_) co_await let_calls_arrive(session);
    }
    inbound_.clear();
    sockets_->reset_connection();
    if (auto room = room_.lock()) {
      room->set_own_peer_id(0);
    }
    listen_for_command();
    // Dropping the session closes its connection and takes it out of the
    // pool's table.
    { OpenedRoom dropped = std::move(opened); }
    // A connection that ends while a close waits still ends the room.
    co_return std::move(closing_ ? *closing_ : ended);
  }

  // Takes the session's events and handles them, until one ends the
  // connection.
  asio::awaitable<RoomError> read_events(RoomSession& session) {
    for (;;) {
      auto event = co_await session.next_event();
      if (auto end = handle_event(std::move(event), session)) co_return std::move(*end);
    }
  }

  // Writes the calls of the commands in order, the held ones first, each
  // whole before the next is taken. A close (or the end of the command
  // channel) is the last command: the calls written before it are let
  // arrive first.
  asio::awaitable<RoomError> write_commands(RoomSession& session, std::deque<RoomCommand> held) {
    for (;;) {
      std::optional<RoomCommand> command;
      if (!held.empty()) {
        command = std::move(held.front());
        held.pop_front();
      } else {
        std::error_code cancelled;
        command =
            co_await commands_.async_receive(asio::redirect_error(asio::use_awaitable, cancelled));
        if (cancelled) co_return RoomError::connection_lost();  // the reader ended first
      }
      if (!command) {
        closing_ = RoomError::abandoned();
      } else if (std::holds_alternative<CloseCommand>(*command)) {
        closing_ = RoomError::requested();
      }
      if (closing_) {
        co_await let_calls_arrive(session);
        co_return *closing_;
      }
      if (auto ended = co_await write_command(std::move(*command), session)) {
        co_return std::move(*ended);
      }
    }
  }

  // Takes the commands still queued: a close among them (or the channel's
  // end) is returned; calls are dropped, as while connecting.
  std::optional<RoomError> take_queued_close() {
    for (;;) {
      auto command = commands_.try_receive();
      if (!command) {
        if (command.error() == runtime::TryReceiveError::kEnded) return RoomError::abandoned();
        return std::nullopt;
      }
      if (std::holds_alternative<CloseCommand>(*command)) return RoomError::requested();
    }
  }

  // Before a leaving room drops its session (which closes the connection at
  // once), lets the server take the calls already written, for a moment at
  // most.
  static asio::awaitable<void> let_calls_arrive(RoomSession& session) {
    (void)co_await runtime::with_time_limit(session.finish_room_stream(), kCloseFlushLimit);
  }

  // Handles one session event (none: the session's events ended); the
  // error that ends the connection, if any.
  std::optional<RoomError> handle_event(std::optional<SessionEvent> event,
                                        const RoomSession& session) {
    if (!event) return session_end_error(session);
    if (auto* message = std::get_if<SessionMessage>(&*event)) {
      auto delivered = deliver_server_event(*filter_, room_, sockets_, message->bytes);
      if (!delivered) return std::move(delivered).error();
      inbound_.peers_changed();
    } else if (auto* datagram = std::get_if<SessionDatagram>(&*event)) {
      handle_room_datagram(room_, sockets_, std::move(datagram->bytes));
    } else if (auto* broken = std::get_if<SessionFrameError>(&*event)) {
      return RoomError::decode(broken->error.to_string());
    } else {
      inbound_.accept(std::move(std::get<AcceptedSocketStream>(*event)));
    }
    return std::nullopt;
  }

  // Why the session's events ended. A room stream the server stopped reads
  // like a call that could not be written, one it reset like events that
  // could not be read, each with the server's code; anything else is a
  // lost connection.
  static RoomError session_end_error(const RoomSession& session) {
    auto stream_error = session.room_stream_error();
    if (!stream_error) return RoomError::connection_lost();
    if (stream_error->kind == quic::StreamError::Kind::kStopped) {
      return RoomError::encode({quic::to_string(*stream_error), {}});
    }
    return RoomError::decode(quic::to_string(*stream_error));
  }

  // Writes the call of a command. Returns the error that ends the
  // connection, if any; a call that cannot be prepared is dropped.
  asio::awaitable<std::optional<RoomError>> write_command(RoomCommand command,
                                                          RoomSession& session) {
    std::optional<Call> call;
    if (auto* call_command = std::get_if<CallCommand>(&command)) {
      auto prepared = prepare_outgoing_call(*filter_, room_, std::move(call_command->call));
      if (!prepared) {
        log::warn("room.call_dropped",
                  {{"room", room_id()}, {"reason", to_string(prepared.error())}});
        co_return std::nullopt;
      }
      log::debug("room.sending_rpc",
                 {{"room", room_id()}, {"call", [&] { return debug_string(*prepared); }}});
      call = std::move(*prepared);
    } else {
      // RefreshUserData: the stored own user data again, through the filter.
      auto room = room_.lock();
      if (!room) co_return RoomError::abandoned();
      Result<Bytes, RoomError> user_data = Bytes{};
      {
        auto lock = room->lock_join_data();
        user_data = transform_own_user_data(*filter_, room->join_data().user_data);
      }
      if (!user_data) co_return std::move(user_data).error();
      ChangeSelfCall change;
      change.change.user_data = UserData::binary(std::move(*user_data));
      call = Call(std::move(change));
    }
    auto sent = co_await session.send_call(*call);
    if (!sent) co_return RoomError::encode({sent.error().to_string(), {}});
    co_return std::nullopt;
  }

  void listen_for_command() { command_.emplace(executor_, receive_command(commands_), notifier_); }

  // The command that is ready, listening on for the next one.
  CommandOutcome take_command() {
    auto received = command_->take();
    if (!received || !*received) return ChannelEnded{};
    listen_for_command();
    return std::move(**received);
  }

  void report(RoomStatus status, std::string message) {
    if (auto room = room_.lock())
      room->downstream().deliver(StatusChanged{status, std::move(message)});
  }

  uint32_t room_id() const {
    auto room = room_.lock();
    return room ? room->id() : 0;
  }

  bool coin() { return small_rng_next(rng_) % 2 == 0; }

  std::weak_ptr<RoomShared> room_;
  const std::shared_ptr<SocketTable> sockets_;
  runtime::Receiver<RoomCommand> commands_;
  std::unique_ptr<RoomFilter> filter_;
  asio::any_io_executor executor_;
  std::shared_ptr<Notifier> notifier_;
  std::optional<CommandTask> command_;
  // Set by the writer when it takes a close (or the channel's end): the
  // connection's end is then the room's, whatever else ends it.
  std::optional<RoomError> closing_;
  // The peers' streams of the current connection.
  InboundStreams inbound_;
  ConnectState connect_;
  SmallGenerator rng_;
};

}  // namespace

asio::awaitable<void> run_room_worker(WorkerArgs args) {
  DownstreamRelease release(args.room);
  RoomWorker worker(std::move(args), co_await asio::this_coro::executor);
  co_await worker.run();
}

}  // namespace varn::client
