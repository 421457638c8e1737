#include "varn/client_lib/src/worker/server_events.h"

#include <span>
#include <string_view>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/event_bytes.h"
#include "varn/client_lib/src/worker/event_table.h"
#include "varn/common/src/msgpack/value_scan.h"

namespace varn::client {
namespace {

// Only a server makes these, so each is logged at most once a second.
void log_repeated_key(const EventBytes& event, std::string_view key) {
  static log::RateLimit limit;
  if (auto line = limit.admit()) {
    log::warn("room.event_dropped",
              {{"event", event.name()}, {"reason", "repeated key"}, {"key", key}}, *line);
  }
}

void log_further_entries(const EventBytes& event) {
  static log::RateLimit limit;
  if (auto line = limit.admit()) {
    log::warn("room.event_entries_removed", {{"event", event.name()}}, *line);
  }
}

// Where an event that reaches the room stands in its connection's listing.
struct ListingStep {
  bool listed = false;        // a PeerJoined of the listing
  bool first_joined = false;  // the Joined that starts it
};

// Moves the room's listing phase on for an event of row `row` (null: of no
// row). Only the connection's first Joined starts the listing, whatever
// Joined events follow; only an event that changes a peer or carries a
// peer's data ends it.
ListingStep step_listing(const std::weak_ptr<RoomShared>& weak_room, const RoomEventRow* row) {
  auto room = weak_room.lock();
  if (!room) return {};
  const PeerListing listing = row ? row->listing : PeerListing::kKeeps;
  const ListingPhase phase = room->listing_phase();
  switch (listing) {
    case PeerListing::kKeeps:
      return {};
    case PeerListing::kEnds:
      if (phase == ListingPhase::kListing) room->set_listing_phase(ListingPhase::kOver);
      return {};
    case PeerListing::kStarts:
      if (phase != ListingPhase::kAwaitingJoined) return {};
      room->set_listing_phase(ListingPhase::kListing);
      return {false, true};
    case PeerListing::kContinues:
      return {phase == ListingPhase::kListing, false};
  }
  return {};
}

}  // namespace

std::optional<ServerMessage> filter_server_event(RoomFilter& filter,
                                                 const std::weak_ptr<RoomShared>& room,
                                                 const std::weak_ptr<SocketTable>& sockets,
                                                 std::span<const uint8_t> bytes) {
  auto event = EventBytes::parse(bytes, room_event_keys);
  if (!event) return std::nullopt;
  const RoomEventRow* row = room_event_row(event->name());
  // Before any handler acts on it, or the listing counts it: the room would
  // act on one entry of a repeated key and the program read another.
  if (auto key = event->repeated_key()) {
    if (auto shared = room.lock()) shared->count_repeated_key_event();
    log_repeated_key(*event, *key);
    return std::nullopt;
  }
  if (event->has_further_entries()) log_further_entries(*event);
  const ListingStep step = step_listing(room, row);
  ServerMessage message;
  if (row) {
    EventContext context{filter, room, sockets, step.listed, step.first_joined, message};
    auto handled = row->handle(context, *event);
    if (!handled) {
      log::debug("room.event_dropped",
                 {{"event", event->name()}, {"reason", handled.error().reason}});
      return std::nullopt;
    }
    message.value = std::move(*handled);
  }
  if (message.value.empty()) {  // not rewritten: the event as it came, its first entry alone
    message.value =
        event->has_further_entries() ? event->first_entry() : Bytes(bytes.begin(), bytes.end());
  }
  auto scan = msgpack::scan_msgpack_value(message.value);
  if (!scan || !scan->json_form) return std::nullopt;
  return message;
}

Result<void, RoomError> deliver_server_event(RoomFilter& filter,
                                             const std::weak_ptr<RoomShared>& weak_room,
                                             const std::weak_ptr<SocketTable>& sockets,
                                             std::span<const uint8_t> frame) {
  auto scan = msgpack::scan_msgpack_value(frame);
  if (!scan) return Fail(RoomError::decode(scan.error().to_string()));
  auto message = filter_server_event(filter, weak_room, sockets, frame.first(scan->length));
  if (!message) return {};
  if (auto room = weak_room.lock()) {
    message->unread =
        room->unread_events()->add(message->value.size() + kUnreadMessageOverheadBytes);
    room->downstream().deliver(std::move(*message));
  }
  return {};
}

}  // namespace varn::client
