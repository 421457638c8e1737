/*
 * Turns a room's events into what the Python side reads. handle dispatches on the event's kind:
 * statuses move the join state and go to the call stream in the MessagePack form that
 * room_status_event builds. Datagrams, opened first when a cipher is set, go to the datagram
 * stream, socket messages to the socket stream, and server messages to the call stream.
 */
#include "python/room_event_sink.h"

#include "varn/base/src/text/utf8.h"
#include "varn/common/src/msgpack/writer.h"

namespace kavo::py {
namespace {

using varn::client::RoomStatus;

// Any status that is neither joining nor joined, kClosed included, breaks out to the shared
// "closed".
const char* status_name(RoomStatus status) {
  switch (status) {
    case RoomStatus::kJoining:
      return "joining";
    case RoomStatus::kJoined:
      return "joined";
    case RoomStatus::kClosed:
      break;
  }
  return "closed";
}

}  // namespace

// A one-entry map whose value is a two-entry map, "message" written before "status".
std::vector<uint8_t> room_status_event(const varn::client::StatusChanged& status) {
  std::vector<uint8_t> event;
  varn::msgpack::MsgpackWriter writer(event);
  writer.write_map_header(1);
  writer.write_str("RoomStatusChanged");
  writer.write_map_header(2);
  writer.write_str("message");
  // The program reads a message as text, also one quoting bytes that are
  // not UTF-8.
  writer.write_str(varn::text::is_utf8(status.message) ? status.message
                                                       : varn::text::utf8_lossy(status.message));
  writer.write_str("status");
  writer.write_str(status_name(status.status));
  return event;
}

void RoomEventSink::handle(varn::client::RoomEvent event) {
  if (auto* status = std::get_if<varn::client::StatusChanged>(&event)) {
    // The close of a room the program released reaches none of the
    // program's waits: its joined() and streams end with the sink.
    const bool released_close =
        status->status == RoomStatus::kClosed && room_released_ && room_released_->load();
    // A kJoined status leaves the join state alone, so a room can report joined while joined()
    // still waits for the facts.
    switch (status->status) {
      case RoomStatus::kJoining:
        join_state_.send(bridge::JoinPending{});
        break;
      case RoomStatus::kJoined:
        break;  // only a "Joined" event makes the room joined
      case RoomStatus::kClosed:
        if (released_close) break;
        join_state_.send(bridge::JoinFailed{
            status->message.empty() ? "room closed" : status->message, was_joined_});
        break;
    }
    if (!released_close) rpcs_->send(varn::client::QueuedEvent{room_status_event(*status)});
    return;
  }
  if (auto* datagram = std::get_if<varn::client::DatagramReceived>(&event)) {
    if (cipher_) {
      // A datagram that does not open is dropped with no event; one that opens is passed on with
      // its opened bytes in place of the sealed ones.
      auto opened = oru::crypto::open_room_datagram(*cipher_, datagram->peer_id, datagram->bytes);
      if (!opened) return;
      datagram->bytes = std::move(*opened);
    }
    datagrams_.send(Datagram{std::move(datagram->bytes), datagram->channel_mask, datagram->room_id,
                             datagram->peer_id, datagram->stream_id});
    return;
  }
  if (auto* message = std::get_if<varn::client::SocketMessageReceived>(&event)) {
    sockets_.send(SocketMessage{std::move(message->socket), std::move(message->bytes),
                                std::move(message->unread)});
    return;
  }
  auto& message = std::get<varn::client::ServerMessage>(event);
  // was_joined_ is set here, so a later close reports that the room had been joined; the cipher
  // learns the own peer id before Joined is published.
  if (message.joined) {
    was_joined_ = true;
    if (cipher_) oru::crypto::cipher_joined(*cipher_, message.joined->own_peer_id);
    join_state_.send(bridge::Joined{message.joined->own_peer_id, std::move(message.joined->room_id),
                                    std::move(message.joined->customer)});
  }
  if (cipher_ && message.left_peer_id)
    oru::crypto::cipher_peer_left(*cipher_, *message.left_peer_id);
  rpcs_->send(varn::client::QueuedEvent{std::move(message.value), std::move(message.unread)});
}

}  // namespace kavo::py
