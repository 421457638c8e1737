#include "varn/client_lib/src/socket/socket_routing.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/ground/room_error.h"
#include "varn/client_lib/src/socket/first_message_watch.h"
#include "varn/client_lib/src/socket/peer_socket.h"
#include "varn/client_lib/src/socket/socket_stream_stop.h"
#include "varn/common/src/socket/socket_frame.h"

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
Found socket_for(const std::shared_ptr<RoomShared>& room, SocketKind kind, SocketAddress received,
                 int32_t priority, int32_t label) {
  received = socket_address_with_flag(received, (received.word & 1) != 0);
  uint32_t peer_id = socket_address_peer_id(received);
  if (peer_id == 0) return {};
  SocketMapKey key{static_cast<uint8_t>(kind), received.word};
  if (auto found = room->find_socket(key)) return {found};
  if ((received.word & 1) != 0) return {};  // an answer to a socket we do not have
  if (!room->is_member(peer_id)) return {nullptr, true};
  auto inbound =
      std::make_shared<PeerSocket>(kind, room, room->current_connection(),
                                   socket_address_with_flag(received, true), priority, label);
  return {room->insert_inbound_socket(key, peer_id, std::move(inbound))};
}

// Whether the room's events are behind the program: the room cannot learn
// of a member who joined meanwhile, so a peer it does not know may be one.
bool membership_held_back(const RoomShared& room) {
  return room.unread_events()->behind();
}

void deliver(const std::weak_ptr<RoomShared>& room, std::shared_ptr<PeerSocket> socket,
             std::vector<uint8_t> message, std::shared_ptr<UnreadBytes::Share> unread) {
  if (auto shared = room.lock()) {
    socket->mark_delivered();
    shared->downstream().deliver(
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

// Makes room for `more` bytes in a message being put together, never
// beyond what the message still needs: an announced length costs nothing
// by itself, and a whole message holds no spare capacity while it waits to
// be read.
void reserve_for(std::vector<uint8_t>& message, size_t more, size_t announced) {
  size_t needed = message.size() + more;
  if (needed <= message.capacity()) return;
  message.reserve(std::min(announced, std::max(needed, message.capacity() * 2)));
}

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

// Reads the messages of one accepted stream (kept by its socket) and
// delivers each whole one. A message announced above the size limit is
// read and thrown away. While the room's socket messages wait for the
// program (`unread`, over all of the room's reliable sockets), no more is
// read from the stream, so QUIC flow control holds the sender back. The
// socket is held weakly, so that the reader does not keep it in use: once
// its streams are stopped (the program closed or let go of it) the reader
// is stopped too, also in a wait, and ends; once the socket is gone the
// stream is stopped. Until the first message is whole, `watch` learns what
// arrives of it (a skipped message is no part of it) and when the budget
// holds the reader back. Ends silently with the stream or a framing error;
// ending lets go of the stream, which stops it if it is not over.
asio::awaitable<void> run_reliable_reader(AcceptedSocketStream accepted,
                                          std::weak_ptr<PeerSocket> socket,
                                          std::weak_ptr<RoomShared> room,
                                          std::shared_ptr<UnreadBytes> unread,
                                          std::shared_ptr<UnreadBytes::Assembly> assembly,
                                          std::shared_ptr<FirstMessageWatch> watch) {
  KeptStream kept(socket, accepted.stream.id());
  EndsWatch ends_watch(watch);
  std::vector<uint8_t> buffered = std::move(accepted.buffered);
  size_t start = 0;
  SocketFrameReader reader;
  std::vector<uint8_t> message;
  size_t announced = 0;
  bool skipping = false;
  for (;;) {
    auto pending = std::span<const uint8_t>(buffered).subspan(start);
    auto decoded = decode_socket_frame(reader, pending);
    if (!decoded) co_return;
    if (decoded->kind != SocketFrameDecode::Kind::kNeedMore) {
      if (decoded->kind == SocketFrameDecode::Kind::kLength) {
        skipping = decoded->length > kSocketMessageLimitBytes;
        announced = skipping ? 0 : static_cast<size_t>(decoded->length);
      } else if (!skipping) {
        reserve_for(message, decoded->consumed, announced);
        message.insert(message.end(), pending.begin(), pending.begin() + decoded->consumed);
        assembly->grow(decoded->consumed);
      }
      start += decoded->consumed;
      if (!skipping) watch->read(decoded->consumed);
      if (reader.due_bytes == 0) {
        if (!skipping) {
          watch->end();
          // A read holds many small messages: those past the bound wait
          // here, in the bytes already read, rather than in the queue.
          if (!unread->may_deliver()) co_await unread->wait_to_deliver(*assembly);
          if (assembly->stopped()) co_return;
          auto held = socket.lock();
          if (!held) {
            accepted.stream.stop(stop_code(SocketStreamStop::kLetGo));
            co_return;
          }
          deliver(room, std::move(held), std::exchange(message, {}), assembly->take());
        }
        skipping = false;
      }
      continue;
    }
    if (accepted.finished) co_return;
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(start));
    start = 0;
    watch->budget_wait_begins();
    watch->budget_wait_ends(co_await unread->wait_for_room(*assembly));
    if (assembly->stopped()) co_return;
    auto chunk = co_await accepted.stream.read_chunk(kReadChunkBytes);
    if (!chunk || !*chunk) co_return;
    buffered.insert(buffered.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

// Stops the stream once its watch finds its first message stalled while
// the connection's socket streams are crowded (first_message_watch.h): the
// sender is told, and the room counts and logs the stop as a refusal. Ends
// with the watch.
asio::awaitable<void> watch_first_message(std::shared_ptr<FirstMessageWatch> watch,
                                          quic::StreamStopper stopper,
                                          std::weak_ptr<UnreadBytes::Assembly> reader,
                                          std::weak_ptr<RoomShared> room, uint32_t peer_id) {
  while (co_await watch->next_look()) {
    auto held = room.lock();
    if (!held) co_return;
    if (!watch->stalled(held->socket_streams_crowded())) continue;
    stopper.stop(stop_code(SocketStreamStop::kStalled));
    // Wakes the reader also where the stream's stop does not reach it.
    if (auto assembly = reader.lock()) assembly->stop();
    held->refuse_socket(peer_id, "socket stream stalled before its first message");
    co_return;
  }
}

}  // namespace

InboundStreams::InboundStreams(asio::any_io_executor executor, std::weak_ptr<RoomShared> room)
    : executor_(std::move(executor)), room_(std::move(room)) {}

InboundStreams::~InboundStreams() = default;

void InboundStreams::accept(AcceptedSocketStream stream) {
  take(std::move(stream), {});
}

void InboundStreams::take(AcceptedSocketStream stream, MemberLedger::StreamPlace place) {
  auto room = room_.lock();
  if (!room) return;
  auto found = socket_for(room, SocketKind::kReliable, stream.hello.address, stream.hello.priority,
                          stream.hello.label);
  if (found.stranger) return hold(*room, std::move(stream));
  if (!found.socket) return;
  uint32_t peer_id = found.socket->remote_peer_id();
  if (!place) place = room->take_stream_place(peer_id);
  if (!place) return stream.stream.stop(stop_code(SocketStreamStop::kOverShare));
  auto unread = room->unread_socket_streams();
  auto assembly = std::make_shared<UnreadBytes::Assembly>(unread, peer_id);
  if (!found.socket->keep_stream({stream.stream.stopper(), std::move(place), assembly})) {
    // The program closed the socket: nothing more of it is read.
    stream.stream.stop(stop_code(SocketStreamStop::kLetGo));
    return;
  }
  auto watch = std::make_shared<FirstMessageWatch>(executor_);
  asio::co_spawn(executor_,
                 watch_first_message(watch, stream.stream.stopper(), assembly, room_, peer_id),
                 asio::detached);
  asio::co_spawn(executor_,
                 run_reliable_reader(std::move(stream), found.socket, room_, std::move(unread),
                                     std::move(assembly), std::move(watch)),
                 asio::detached);
}

void InboundStreams::hold(RoomShared& room, AcceptedSocketStream stream) {
  uint32_t peer_id = socket_address_peer_id(stream.hello.address);
  auto place = room.take_stream_place(peer_id);
  if (!place) return stream.stream.stop(stop_code(SocketStreamStop::kOverShare));
  if (!membership_held_back(room)) {
    while (held_.size() >= kHeldStreams) {
      uint32_t refused = socket_address_peer_id(held_.front().stream.hello.address);
      held_.pop_front();
      room.refuse_socket(refused, "more streams of peers not in the room");
    }
  }
  held_.push_back({std::move(stream), std::move(place)});
}

void InboundStreams::peers_changed() {
  auto room = room_.lock();
  if (!room) return;
  std::deque<Held> held = std::move(held_);
  held_.clear();
  for (auto& entry : held) {
    if (room->is_member(socket_address_peer_id(entry.stream.hello.address))) {
      take(std::move(entry.stream), std::move(entry.place));
    } else {
      held_.push_back(std::move(entry));
    }
  }
}

void InboundStreams::clear() {
  if (auto room = room_.lock()) {
    for (const auto& entry : held_) {
      room->refuse_socket(socket_address_peer_id(entry.stream.hello.address),
                          "peer not in the room when its connection ended");
    }
  }
  held_.clear();
}

void deliver_socket_datagram(const std::shared_ptr<RoomShared>& room,
                             const SocketDatagram& datagram) {
  // On the wire priority and label are unsigned; the record keeps them as
  // the opener gave them.
  auto found =
      socket_for(room, SocketKind::kUnreliable, datagram.address,
                 static_cast<int32_t>(datagram.priority), static_cast<int32_t>(datagram.label));
  if (found.stranger) {
    if (membership_held_back(*room)) return room->count_dropped_socket_datagram();
    return room->refuse_socket(socket_address_peer_id(datagram.address), "peer not in the room");
  }
  if (!found.socket) return;
  // Unread socket datagrams count against the room: they are dropped, like
  // any datagram the receiver has no room for, once the program has left a
  // full share of them unread.
  const auto& unread = room->unread_socket_datagrams();
  uint64_t charged = datagram.payload.size() + kUnreadMessageOverheadBytes;
  if (!unread->has_room(charged)) return room->count_dropped_socket_datagram();
  room->downstream().deliver(
      SocketMessageReceived{found.socket->program_handle(),
                            {datagram.payload.begin(), datagram.payload.end()},
                            unread->add(charged)});
}

}  // namespace varn::client
