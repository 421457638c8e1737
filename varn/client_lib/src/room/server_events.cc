#include "varn/client_lib/src/room/server_events.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/client_lib/src/room/event_bytes.h"
#include "varn/common/src/msgpack/value_scan.h"

namespace varn::client {
namespace {

// Why a handler drops its event (logged, never shown).
struct Dropped {
  std::string_view reason;
};
// What a handler makes of its event: the bytes to deliver when it rewrote
// them (an empty vector: the event as it came).
using Handled = Result<std::vector<uint8_t>, Dropped>;

std::optional<uint32_t> peer_id_of(const EventBytes& event, std::string_view key) {
  auto at = event.field(key);
  if (!at) return std::nullopt;
  auto id = event.uint_at(*at);
  if (!id || *id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

std::optional<std::string_view> text_of(const EventBytes& event, std::string_view key) {
  auto at = event.field(key);
  return at ? event.text_at(*at) : std::nullopt;
}

// The event with the filter's output in place of the value at `at`.
std::vector<uint8_t> with_filtered(const EventBytes& event, ValueSpan at, const Bytes& filtered) {
  return event.with_value(at, bin_header_unless_value(filtered), filtered);
}

Handled handle_joined(RoomShared& room, const EventBytes& event) {
  auto name = text_of(event, "room_id");
  {
    auto lock = room.lock_join_data();
    room.join_data().room_id = name ? std::optional<std::string>(*name) : std::nullopt;
  }
  room.set_own_peer_id(peer_id_of(event, "own_peer_id").value_or(0));
  return std::vector<uint8_t>{};
}

// The facts of a Joined event for the binding, by the same rule as the own
// peer id stored above: an id that is no u32 joins nothing.
std::optional<JoinedFacts> joined_facts(const EventBytes& event) {
  auto own_peer_id = peer_id_of(event, "own_peer_id");
  auto room_id = text_of(event, "room_id");
  auto customer = text_of(event, "customer");
  if (!own_peer_id || !room_id || !customer) return std::nullopt;
  return JoinedFacts{*own_peer_id, std::string(*room_id), std::string(*customer)};
}

Handled handle_new_reconnect_token(RoomShared& room, const EventBytes& event) {
  if (auto token = text_of(event, "token")) {
    auto lock = room.lock_join_data();
    room.join_data().token = std::string(*token);
  }
  return std::vector<uint8_t>{};
}

// A peer's arrival is the server's fact and reaches the program whatever
// the filter says of its user data; user data the filter refuses (clear
// text in a room with a cipher, a frame that does not open, a rollback) is
// not: the event then carries an empty binary, or stays without user data.
Handled handle_peer_joined(RoomFilter& filter, const EventBytes& event) {
  auto peer_id = peer_id_of(event, "peer_id");
  if (!peer_id) return Fail(Dropped{"invalid peer id"});
  auto user_data = event.field("user_data");
  Bytes bytes;
  if (user_data && !event.nil_at(*user_data)) {
    auto binary = event.binary_at(*user_data);
    if (!binary) return Fail(Dropped{"user_data must be binary"});
    bytes.assign(binary->begin(), binary->end());
  }
  auto filtered = filter.incoming_user_data(*peer_id, std::move(bytes));
  if (user_data) return with_filtered(event, *user_data, filtered ? *filtered : Bytes{});
  if (filtered && !filtered->empty()) {
    return event.with_field("user_data", bin_header_unless_value(*filtered), *filtered);
  }
  return std::vector<uint8_t>{};
}

// A change announces nothing but the peer's data, so when the filter refuses
// the user data the whole event goes and the program keeps what it last
// had from the peer.
Handled handle_peer_changed(RoomFilter& filter, const EventBytes& event) {
  auto peer_id = peer_id_of(event, "peer_id");
  if (!peer_id) return Fail(Dropped{"invalid peer id"});
  auto user_data = event.field("user_data");
  if (!user_data) return std::vector<uint8_t>{};
  Bytes bytes;
  if (auto binary = event.binary_at(*user_data)) bytes.assign(binary->begin(), binary->end());
  auto filtered = filter.incoming_user_data(*peer_id, std::move(bytes));
  if (!filtered) return Fail(Dropped{"filter dropped user_data"});
  return with_filtered(event, *user_data, *filtered);
}

Handled handle_message_received(RoomFilter& filter, const EventBytes& event) {
  auto sender = peer_id_of(event, "sender_peer_id");
  if (!sender) return Fail(Dropped{"invalid peer id"});
  auto message = event.field("message");
  if (!message) return std::vector<uint8_t>{};
  auto binary = event.binary_at(*message);
  if (!binary) return Fail(Dropped{"message must be binary"});
  auto filtered = filter.incoming_message(*sender, Bytes(binary->begin(), binary->end()));
  if (!filtered) return Fail(Dropped{"filter dropped message"});
  return with_filtered(event, *message, *filtered);
}

// The payload keys the room reads or rewrites, by event name.
constexpr std::string_view kJoinedKeys[] = {"room_id", "own_peer_id", "customer"};
constexpr std::string_view kPeerKeys[] = {"peer_id", "user_data"};
constexpr std::string_view kPeerLeftKeys[] = {"peer_id"};
constexpr std::string_view kMessageKeys[] = {"sender_peer_id", "message"};
constexpr std::string_view kTokenKeys[] = {"token"};

std::span<const std::string_view> keys_read(std::string_view name) {
  if (name == "Joined") return kJoinedKeys;
  if (name == "PeerJoined" || name == "PeerChanged") return kPeerKeys;
  if (name == "PeerLeft") return kPeerLeftKeys;
  if (name == "MessageReceived") return kMessageKeys;
  if (name == "NewReconnectToken") return kTokenKeys;
  return {};
}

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

Handled handle_event(RoomFilter& filter, const std::weak_ptr<RoomShared>& weak_room,
                     const EventBytes& event) {
  const std::string_view name = event.name();
  if (name == "Joined" || name == "NewReconnectToken") {
    auto room = weak_room.lock();
    if (!room) return Fail(Dropped{"room has been abandoned"});
    return name == "Joined" ? handle_joined(*room, event)
                            : handle_new_reconnect_token(*room, event);
  }
  if (name == "PeerJoined") return handle_peer_joined(filter, event);
  if (name == "PeerChanged") return handle_peer_changed(filter, event);
  if (name == "MessageReceived") return handle_message_received(filter, event);
  return std::vector<uint8_t>{};
}

// Sockets are made only for peers in the room, as its delivered PeerJoined
// and PeerLeft events tell.
void track_membership(const std::weak_ptr<RoomShared>& weak_room, const EventBytes& event) {
  if (event.name() != "PeerJoined" && event.name() != "PeerLeft") return;
  auto peer_id = peer_id_of(event, "peer_id");
  auto room = weak_room.lock();
  if (!peer_id || !room) return;
  if (event.name() == "PeerJoined") {
    room->add_member(*peer_id);
  } else {
    room->remove_member(*peer_id);
  }
}

}  // namespace

std::optional<ServerMessage> filter_server_event(RoomFilter& filter,
                                                 const std::weak_ptr<RoomShared>& room,
                                                 std::span<const uint8_t> bytes) {
  auto event = EventBytes::parse(bytes);
  if (!event) return std::nullopt;
  // Before any handler acts on it: the room would act on one entry of a
  // repeated key and the program read another.
  if (auto key = event->repeated_key(keys_read(event->name()))) {
    if (auto shared = room.lock()) shared->count_repeated_key_event();
    log_repeated_key(*event, *key);
    return std::nullopt;
  }
  if (event->has_further_entries()) log_further_entries(*event);
  auto handled = handle_event(filter, room, *event);
  if (!handled) {
    log::debug("room.event_dropped",
               {{"event", event->name()}, {"reason", handled.error().reason}});
    return std::nullopt;
  }
  track_membership(room, *event);
  ServerMessage message;
  if (event->name() == "Joined") {
    message.joined = joined_facts(*event);
  } else if (event->name() == "PeerLeft") {
    message.left_peer_id = peer_id_of(*event, "peer_id");
  }
  if (!handled->empty()) {
    message.value = std::move(*handled);
  } else if (event->has_further_entries()) {
    message.value = event->first_entry();
  } else {
    message.value.assign(bytes.begin(), bytes.end());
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
