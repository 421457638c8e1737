#include "varn/client_lib/src/socket/socket_routing.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/ground/room_error.h"
#include "varn/client_lib/src/socket/first_message_watch.h"
#include "varn/client_lib/src/socket/message_assembler.h"
#include "varn/client_lib/src/socket/peer_socket.h"
#include "varn/client_lib/src/socket/socket_stream_stop.h"
#include "varn/client_lib/src/socket/socket_table.h"

namespace varn::client {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

// The socket a received address names, made (inbound) when a peer of the
// room opens a new one: `socket`. None for an address with peer id 0, an
// answer to no own socket and a new socket the room has no room for;
// `stranger` when the opener is not in the room.
struct Found {
  std::shared_ptr<PeerSocket> socket;
  bool stranger = false;
};
Found socket_for(SocketTable& table, SocketKind kind, SocketAddress received, int32_t priority,
                 int32_t label) {
  received = socket_address_with_flag(received, (received.word & 1) != 0);
  uint32_t peer_id = socket_address_peer_id(received);
  if (peer_id == 0) return {};
  SocketMapKey key{static_cast<uint8_t>(kind), received.word};
  if (auto found = table.find_socket(key)) return {found};
  if ((received.word & 1) != 0) return {};  // an answer to a socket we do not have
  if (!table.is_member(peer_id)) return {nullptr, true};
  return {table.insert_inbound_socket(kind, received, priority, label)};
}

// Whether the room's events are behind the program: the room cannot learn
// of a member who joined meanwhile, so a peer it does not know may be one.
bool membership_held_back(const SocketTable& table) {
  auto room = table.room();
  return room && room->unread_events()->behind();
}

void deliver(const std::weak_ptr<SocketTable>& table, std::shared_ptr<PeerSocket> socket,
             std::vector<uint8_t> message, std::shared_ptr<UnreadBytes::Share> unread) {
  auto held = table.lock();
  if (auto room = held ? held->room() : nullptr) {
    socket->mark_delivered();
    room->downstream().deliver(
        SocketMessageReceived{socket->program_handle(), std::move(message), std::move(unread)});
  }
}

// Forgets the stream among its socket's (giving its place back) when its
// reader ends.
class KeptStream {
 public:
  KeptStream(std::weak_ptr<PeerSocket> socket, int64_t stream_id)
      : socket_(std::move(socket)), stream_id_(stream_id) {}
  KeptStream(const KeptStream&) = delete;
  KeptStream& operator=(const KeptStream&) = delete;
  ~KeptStream() {
    if (auto socket = socket_.lock()) socket->forget_stream(stream_id_);
  }

 private:
  std::weak_ptr<PeerSocket> socket_;
  int64_t stream_id_;
};

// Ends a stream's first-message watch when its reader ends.
class EndsWatch {
 public:
  explicit EndsWatch(std::shared_ptr<FirstMessageWatch> watch) : watch_(std::move(watch)) {}
  EndsWatch(const EndsWatch&) = delete;
  EndsWatch& operator=(const EndsWatch&) = delete;
  ~EndsWatch() { watch_->end(); }

 private:
  std::shared_ptr<FirstMessageWatch> watch_;
};

// While slots run short, a socket keeps only the newest of its streams
// when none is inside a message; each one stopped is counted and logged.
// Whether `reader` was among them.
bool trim_idle_streams(SocketTable& table, PeerSocket& socket,
                       const UnreadBytes::Assembly& reader) {
  const uint32_t peer_id = socket.remote_peer_id();
  if (!table.socket_streams_under_pressure(peer_id)) return false;
  for (size_t stopped = socket.stop_idle_older_streams(); stopped > 0; --stopped) {
    table.refuse_socket(peer_id, "idle socket stream beside a newer one of its socket");
  }
  return reader.stopped();
}

// One incoming stream of a socket as its reader sees it.
struct ReaderIo {
  AcceptedSocketStream accepted;
  std::weak_ptr<PeerSocket> socket;
  std::weak_ptr<SocketTable> table;
  std::shared_ptr<UnreadBytes> unread;
  std::shared_ptr<UnreadBytes::Assembly> assembly;
  std::shared_ptr<FirstMessageWatch> watch;
  std::shared_ptr<StreamPulse> pulse;
};

// Waits until the budget lets the reader read on, then reads one chunk
// onto `buffered`. False when the stream is over, failed or was stopped.
asio::awaitable<bool> read_more(ReaderIo& io, std::vector<uint8_t>& buffered) {
  if (io.accepted.finished) co_return false;
  io.watch->budget_wait_begins();
  io.pulse->set_at_budget(true);
  io.watch->budget_wait_ends(co_await io.unread->wait_for_room(*io.assembly));
  io.pulse->set_at_budget(false);
  if (io.assembly->stopped()) co_return false;
  auto chunk = co_await io.accepted.stream.read_chunk(kReadChunkBytes);
  if (!chunk || !*chunk) co_return false;
  io.pulse->brought(StreamPulse::Clock::now());
  buffered.insert(buffered.end(), (*chunk)->begin(), (*chunk)->end());
  co_return true;
}

// Delivers a whole message once the budget lets it go; `more_buffered`:
// whether bytes of the next follow it. False when the reader must end: its
// stream was stopped, or its socket is gone (the stream is stopped then).
asio::awaitable<bool> hand_over(ReaderIo& io, std::vector<uint8_t> message, bool more_buffered) {
  // Until it is delivered, the message is the stream's as much as one
  // half read: an idle-stream trim must not throw it away.
  io.pulse->set_in_message(true);
  // A read holds many small messages: those past the bound wait here, in
  // the bytes already read, rather than in the queue.
  if (!io.unread->may_deliver()) {
    io.pulse->set_at_budget(true);
    co_await io.unread->wait_to_deliver(*io.assembly);
    io.pulse->set_at_budget(false);
  }
  if (io.assembly->stopped()) co_return false;
  auto held = io.socket.lock();
  if (!held) {
    io.accepted.stream.stop(stop_code(SocketStreamStop::kLetGo));
    co_return false;
  }
  deliver(io.table, held, std::move(message), io.assembly->take());
  io.pulse->set_in_message(more_buffered);
  auto table = io.table.lock();
  co_return !(table && trim_idle_streams(*table, *held, *io.assembly));
}

// Reads the messages of one accepted stream (kept by its socket) and
// delivers each whole one (MessageAssembler puts them together and skips
// oversize ones). While the room's socket messages wait for the program
// (`unread`, over all of the room's reliable sockets), no more is read
// from the stream, so QUIC flow control holds the sender back. The socket
// is held weakly, so that the reader does not keep it in use: once its
// streams are stopped (the program closed or let go of it) the reader is
// stopped too, also in a wait, and ends; once the socket is gone the
// stream is stopped. Until the first message is whole, `watch` learns what
// arrives of it and when the program holds the reader back; `pulse` shows
// the stream to the let-go and idle-stream rules for its whole life. Ends
// silently with the stream or a framing error; ending lets go of the
// stream, which stops it if it is not over.
asio::awaitable<void> run_reliable_reader(ReaderIo io) {
  KeptStream kept(io.socket, io.accepted.stream.id());
  EndsWatch ends_watch(io.watch);
  std::vector<uint8_t> buffered = std::move(io.accepted.buffered);
  size_t start = 0;
  MessageAssembler assembler;
  for (;;) {
    auto piece = assembler.take(std::span<const uint8_t>(buffered).subspan(start));
    if (!piece) co_return;
    if (piece->consumed == 0) {
      io.pulse->set_in_message(assembler.in_message() || start < buffered.size());
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(start));
      start = 0;
      if (!co_await read_more(io, buffered)) co_return;
      continue;
    }
    start += piece->consumed;
    if (piece->grown > 0) io.assembly->grow(piece->grown);
    io.watch->read(piece->progress);
    if (auto* message = std::get_if<std::vector<uint8_t>>(&piece->ended)) {
      io.watch->end();
      if (!co_await hand_over(io, std::move(*message), start < buffered.size())) co_return;
    }
  }
}

// Stops the stream once its watch finds its first message stalled while
// the connection's socket streams are crowded (first_message_watch.h): the
// sender is told, and the room counts and logs the stop as a refusal. Ends
// with the watch.
asio::awaitable<void> watch_first_message(std::shared_ptr<FirstMessageWatch> watch,
                                          quic::StreamStopper stopper,
                                          std::weak_ptr<UnreadBytes::Assembly> reader,
                                          std::weak_ptr<SocketTable> table, uint32_t peer_id) {
  while (co_await watch->next_look()) {
    auto held = table.lock();
    if (!held) co_return;
    if (!watch->stalled(held->socket_streams_crowded(),
                        held->unread_socket_streams()->program_leaves_unread())) {
      continue;
    }
    stopper.stop(stop_code(SocketStreamStop::kStalled));
    // Wakes the reader also where the stream's stop does not reach it.
    if (auto assembly = reader.lock()) assembly->stop();
    held->refuse_socket(peer_id, "socket stream stalled before its first message");
    co_return;
  }
}

}  // namespace

InboundStreams::InboundStreams(asio::any_io_executor executor, std::weak_ptr<SocketTable> table)
    : executor_(std::move(executor)), table_(std::move(table)) {}

InboundStreams::~InboundStreams() = default;

void InboundStreams::accept(AcceptedSocketStream stream) {
  take(std::move(stream), {});
}

void InboundStreams::take(AcceptedSocketStream stream, MemberLedger::StreamPlace place) {
  auto table = table_.lock();
  if (!table) return;
  auto found = socket_for(*table, SocketKind::kReliable, stream.hello.address,
                          stream.hello.priority, stream.hello.label);
  if (found.stranger) return hold(*table, std::move(stream));
  if (!found.socket) return;
  uint32_t peer_id = found.socket->remote_peer_id();
  if (!place) place = table->take_stream_place(peer_id);
  if (!place) return stream.stream.stop(stop_code(SocketStreamStop::kOverShare));
  auto unread = table->unread_socket_streams();
  auto assembly = std::make_shared<UnreadBytes::Assembly>(unread, peer_id);
  auto pulse = std::make_shared<StreamPulse>(StreamPulse::Clock::now());
  pulse->set_in_message(!stream.buffered.empty());  // until its reader has looked
  if (!found.socket->keep_stream({stream.stream.stopper(), std::move(place), assembly, pulse})) {
    // The program closed the socket: nothing more of it is read.
    stream.stream.stop(stop_code(SocketStreamStop::kLetGo));
    return;
  }
  // A newer stream of the socket: the idle older ones go now if slots run
  // short (it is the newest, so never itself).
  trim_idle_streams(*table, *found.socket, *assembly);
  auto watch = std::make_shared<FirstMessageWatch>(executor_);
  asio::co_spawn(executor_,
                 watch_first_message(watch, stream.stream.stopper(), assembly, table_, peer_id),
                 asio::detached);
  asio::co_spawn(
      executor_,
      run_reliable_reader(ReaderIo{std::move(stream), found.socket, table_, std::move(unread),
                                   std::move(assembly), std::move(watch), std::move(pulse)}),
      asio::detached);
}

void InboundStreams::hold(SocketTable& table, AcceptedSocketStream stream) {
  uint32_t peer_id = socket_address_peer_id(stream.hello.address);
  auto place = table.take_stream_place(peer_id);
  if (!place) return stream.stream.stop(stop_code(SocketStreamStop::kOverShare));
  if (!membership_held_back(table)) {
    while (held_.size() >= kHeldStreams) {
      uint32_t refused = socket_address_peer_id(held_.front().stream.hello.address);
      held_.pop_front();
      table.refuse_socket(refused, "more streams of peers not in the room");
    }
  }
  held_.push_back({std::move(stream), std::move(place)});
}

void InboundStreams::peers_changed() {
  auto table = table_.lock();
  if (!table) return;
  std::deque<Held> held = std::move(held_);
  held_.clear();
  for (auto& entry : held) {
    if (table->is_member(socket_address_peer_id(entry.stream.hello.address))) {
      take(std::move(entry.stream), std::move(entry.place));
    } else {
      held_.push_back(std::move(entry));
    }
  }
}

void InboundStreams::clear() {
  if (auto table = table_.lock()) {
    for (const auto& entry : held_) {
      table->refuse_socket(socket_address_peer_id(entry.stream.hello.address),
                           "peer not in the room when its connection ended");
    }
  }
  held_.clear();
}

void deliver_socket_datagram(SocketTable& table, const SocketDatagram& datagram) {
  auto room = table.room();
  if (!room) return;
  // On the wire priority and label are unsigned; the record keeps them as
  // the opener gave them.
  auto found =
      socket_for(table, SocketKind::kUnreliable, datagram.address,
                 static_cast<int32_t>(datagram.priority), static_cast<int32_t>(datagram.label));
  if (found.stranger) {
    if (membership_held_back(table)) return table.count_dropped_socket_datagram();
    return table.refuse_socket(socket_address_peer_id(datagram.address), "peer not in the room");
  }
  if (!found.socket) return;
  // Unread socket datagrams count against the room: they are dropped, like
  // any datagram the receiver has no room for, once the program has left a
  // full share of them unread.
  const auto& unread = table.unread_socket_datagrams();
  uint64_t charged = datagram.payload.size() + kUnreadMessageOverheadBytes;
  if (!unread->has_room(charged)) return table.count_dropped_socket_datagram();
  room->downstream().deliver(
      SocketMessageReceived{found.socket->program_handle(),
                            {datagram.payload.begin(), datagram.payload.end()},
                            unread->add(charged)});
}

}  // namespace varn::client
