#include "varn/client_lib/src/socket/socket_routing.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/room_error.h"
#include "varn/client_lib/src/socket/peer_socket.h"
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

// Whether the room stream waits for the program to read its events: the
// room cannot learn of a member who joined meanwhile, so a peer it does not
// know may be one.
bool membership_held_back(const RoomShared& room) {
  return !room.unread_events()->may_deliver();
}

void deliver(const std::weak_ptr<RoomShared>& room, const std::shared_ptr<PeerSocket>& socket,
             std::vector<uint8_t> message, std::shared_ptr<UnreadBytes::Share> unread) {
  if (auto shared = room.lock()) {
    shared->downstream().deliver(
        SocketMessageReceived{socket, std::move(message), std::move(unread)});
  }
}

// Makes room for `more` bytes in a message being put together, never
// beyond what the message still needs: an announced length costs nothing
// by itself, and a whole message holds no spare capacity while it waits to
// be read.
void reserve_for(std::vector<uint8_t>& message, size_t more, size_t announced) {
  size_t needed = message.size() + more;
  if (needed <= message.capacity()) return;
  message.reserve(std::min(announced, std::max(needed, message.capacity() * 2)));
}

// Reads the messages of one accepted stream and delivers each whole one. A
// message announced above the size limit is read and thrown away. While the
// room's socket messages wait for the program (`unread`, over all of the
// room's reliable sockets), no more is read from the stream, so QUIC flow
// control holds the sender back. Ends silently with the stream or a framing
// error.
asio::awaitable<void> run_reliable_reader(AcceptedSocketStream accepted,
                                          std::shared_ptr<PeerSocket> socket,
                                          std::weak_ptr<RoomShared> room,
                                          std::shared_ptr<UnreadBytes> unread) {
  std::vector<uint8_t> buffered = std::move(accepted.buffered);
  size_t start = 0;
  UnreadBytes::Assembly assembly(unread, socket_address_peer_id(accepted.hello.address));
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
        assembly.grow(decoded->consumed);
      }
      start += decoded->consumed;
      if (reader.due_bytes == 0) {
        if (!skipping) {
          // A read holds many small messages: those past the bound wait
          // here, in the bytes already read, rather than in the queue.
          if (!unread->may_deliver()) co_await unread->wait_to_deliver();
          deliver(room, socket, std::exchange(message, {}), assembly.take());
        }
        skipping = false;
      }
      continue;
    }
    if (accepted.finished) co_return;
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(start));
    start = 0;
    co_await unread->wait_for_room(assembly);
    auto chunk = co_await accepted.stream.read_chunk(kReadChunkBytes);
    if (!chunk || !*chunk) co_return;
    buffered.insert(buffered.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

}  // namespace

InboundStreams::InboundStreams(asio::any_io_executor executor, std::weak_ptr<RoomShared> room)
    : executor_(std::move(executor)), room_(std::move(room)) {}

InboundStreams::~InboundStreams() = default;

void InboundStreams::accept(AcceptedSocketStream stream) {
  auto room = room_.lock();
  if (!room) return;
  auto found = socket_for(room, SocketKind::kReliable, stream.hello.address, stream.hello.priority,
                          stream.hello.label);
  if (found.stranger) {
    if (held_.size() >= kHeldStreams && !membership_held_back(*room)) {
      uint32_t refused = socket_address_peer_id(held_.front().hello.address);
      held_.pop_front();
      room->refuse_socket(refused, "more streams of peers not in the room");
    }
    held_.push_back(std::move(stream));
    return;
  }
  if (!found.socket) return;
  asio::co_spawn(executor_,
                 run_reliable_reader(std::move(stream), std::move(found.socket), room_,
                                     room->unread_socket_streams()),
                 asio::detached);
}

void InboundStreams::peers_changed() {
  auto room = room_.lock();
  if (!room) return;
  std::deque<AcceptedSocketStream> held = std::move(held_);
  held_.clear();
  for (auto& stream : held) {
    if (room->is_member(socket_address_peer_id(stream.hello.address))) {
      accept(std::move(stream));
    } else {
      held_.push_back(std::move(stream));
    }
  }
}

void InboundStreams::clear() {
  if (auto room = room_.lock()) {
    for (const auto& stream : held_) {
      room->refuse_socket(socket_address_peer_id(stream.hello.address),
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
      SocketMessageReceived{std::move(found.socket),
                            {datagram.payload.begin(), datagram.payload.end()},
                            unread->add(charged)});
}

}  // namespace varn::client
