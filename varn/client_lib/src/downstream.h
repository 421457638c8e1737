// What a room hands to the binding: status changes, server events, media
// datagrams and peer-socket messages, one at a time, in the order the room produces them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn/client_lib/src/session/unread_bytes.h"

namespace varn::client {

enum class RoomStatus : uint8_t { kJoining = 0, kJoined = 1, kClosed = 2 };

struct StatusChanged {
  RoomStatus status = RoomStatus::kJoining;
  std::string message;
  friend bool operator==(const StatusChanged&, const StatusChanged&) = default;
};

// What a Joined event says of the own peer: its id (a u32; no other number
// makes the room joined), the room id and the customer.
struct JoinedFacts {
  uint32_t own_peer_id = 0;
  std::string room_id;
  std::string customer;
  friend bool operator==(const JoinedFacts&, const JoinedFacts&) = default;
};

// A server event, {"Name": {...}}, as one MessagePack value with a JSON
// form (the binding makes it the Python objects of that JSON text without
// writing the text), with the facts the room read while reading the event,
// so that no one reads it again to act on them.
struct ServerMessage {
  std::vector<uint8_t> value;
  // A Joined event whose own_peer_id is a u32 and whose room_id and customer
  // are texts.
  std::optional<JoinedFacts> joined = std::nullopt;
  // The peer a PeerLeft event names, when its peer_id is a u32.
  std::optional<uint32_t> left_peer_id = std::nullopt;
  // The event's bytes in its room's unread events: let go once the program
  // has taken the event.
  std::shared_ptr<UnreadBytes::Share> unread = nullptr;
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// An event waiting on the program's event stream, {"Name": {...}}, as one
// MessagePack value with a JSON form: a server event (ServerMessage::value)
// with its share of the room's unread events, or one of the room's own
// status events or a cipher's (few, and never held back).
struct QueuedEvent {
  std::vector<uint8_t> event;
  std::shared_ptr<UnreadBytes::Share> unread = nullptr;
};

// A media datagram of another peer (positions, audio or an unknown kind
// with a header), as received: varint prefix included.
struct DatagramReceived {
  uint32_t peer_id = 0;       // the sender the header names
  uint32_t stream_id = 0;     // the audio body's stream id; 0 for other kinds
  uint64_t channel_mask = 0;  // the channels it is audible on for this room
  uint32_t room_id = 0;       // the receiving room's id
  std::vector<uint8_t> bytes;
  friend bool operator==(const DatagramReceived&, const DatagramReceived&) = default;
};

class PeerSocket;

// A message that arrived on a peer socket; the first one on a socket the
// remote peer opened is how that socket shows up.
struct SocketMessageReceived {
  std::shared_ptr<PeerSocket> socket;
  std::vector<uint8_t> bytes;
  // The message's bytes in its socket's (or, for a datagram, its room's)
  // unread count: let go once the program has taken the message.
  std::shared_ptr<UnreadBytes::Share> unread;
  friend bool operator==(const SocketMessageReceived&, const SocketMessageReceived&) = default;
};

using RoomEvent =
    std::variant<StatusChanged, ServerMessage, DatagramReceived, SocketMessageReceived>;

// The binding's callback. Called on the pool thread, with no lock of the
// room held; while it runs no other room of the pool is served, so it must
// not block.
class RoomEventHandler {
 public:
  virtual ~RoomEventHandler() = default;
  virtual void handle(RoomEvent event) = 0;
};

// The room's delivery point: holds the handler until the room's worker
// ends and lets go of it, after which every delivery is dropped.
class Downstream {
 public:
  explicit Downstream(std::shared_ptr<RoomEventHandler> handler) : handler_(std::move(handler)) {}

  // Calls the handler with `event` on this thread, outside the lock.
  void deliver(RoomEvent event);
  // Lets go of the handler (releasing it, when this was its last holder,
  // outside the lock). Later deliveries are dropped.
  void release();

 private:
  std::mutex mutex_;  // leaf
  std::shared_ptr<RoomEventHandler> handler_;
};

}  // namespace varn::client
