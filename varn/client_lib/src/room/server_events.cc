#include "varn/client_lib/src/room/server_events.h"

#include <span>
#include <string_view>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/event_bytes.h"
#include "varn/client_lib/src/room/event_table.h"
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

// Whether an event of row `row` (null: of no row) is a PeerJoined of the
// connection's listing: a Joined starts the listing, and any event but a
// PeerJoined ends it.
bool read_in_listing(const std::weak_ptr<RoomShared>& weak_room, const RoomEventRow* row) {
  auto room = weak_room.lock();
  if (!room) return false;
  const PeerListing listing = row ? row->listing : PeerListing::kEnds;
  const bool listed = listing == PeerListing::kContinues && room->in_peer_listing();
  room->set_in_peer_listing(listing == PeerListing::kStarts || listed);
  return listed;
}

}  // namespace

std::optional<ServerMessage> filter_server_event(RoomFilter& filter,
                                                 const std::weak_ptr<RoomShared>& room,
                                                 std::span<const uint8_t> bytes) {
  auto event = EventBytes::parse(bytes, room_event_keys);
  if (!event) return std::nullopt;
  const RoomEventRow* row = room_event_row(event->name());
  const bool listed = read_in_listing(room, row);
  // Before any handler acts on it: the room would act on one entry of a
  // repeated key and the program read another.
  if (auto key = event->repeated_key()) {
    if (auto shared = room.lock()) shared->count_repeated_key_event();
    log_repeated_key(*event, *key);
    return std::nullopt;
  }
  if (event->has_further_entries()) log_further_entries(*event);
  ServerMessage message;
  if (row) {
    EventContext context{filter, room, listed, message};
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
                                             std::span<const uint8_t> frame) {
  auto scan = msgpack::scan_msgpack_value(frame);
  if (!scan) return Fail(RoomError::decode(scan.error().to_string()));
  auto message = filter_server_event(filter, weak_room, frame.first(scan->length));
  if (!message) return {};
  if (auto room = weak_room.lock()) {
    message->unread =
        room->unread_events()->add(message->value.size() + kUnreadMessageOverheadBytes);
    room->downstream().deliver(std::move(*message));
  }
  return {};
}

}  // namespace varn::client
