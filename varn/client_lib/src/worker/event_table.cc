#include "varn/client_lib/src/worker/event_table.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace varn::client {
namespace {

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

// The room, for handlers that change it.
Result<std::shared_ptr<RoomShared>, Dropped> room_of(const EventContext& context) {
  auto room = context.room.lock();
  if (!room) return Fail(Dropped{"room has been abandoned"});
  return room;
}

// The facts of a Joined event for the binding, by the same rule as the own
// peer id the room stores: an id that is no u32 joins nothing.
std::optional<JoinedFacts> joined_facts(const EventBytes& event) {
  auto own_peer_id = peer_id_of(event, "own_peer_id");
  auto room_id = text_of(event, "room_id");
  auto customer = text_of(event, "customer");
  if (!own_peer_id || !room_id || !customer) return std::nullopt;
  return JoinedFacts{*own_peer_id, std::string(*room_id), std::string(*customer)};
}

// Only the connection's first Joined says who the room is on it: a later
// one reaches the program unchanged but changes neither the room id nor the
// own peer id (which the cipher trusts with the own key), nor joins again.
Handled handle_joined(EventContext& context, const EventBytes& event) {
  auto room = room_of(context);
  if (!room) return Fail(room.error());
  if (!context.first_joined) return std::vector<uint8_t>{};
  auto name = text_of(event, "room_id");
  {
    auto lock = (*room)->lock_join_data();
    (*room)->join_data().room_id = name ? std::optional<std::string>(*name) : std::nullopt;
  }
  (*room)->set_own_peer_id(peer_id_of(event, "own_peer_id").value_or(0));
  context.message.joined = joined_facts(event);
  return std::vector<uint8_t>{};
}

Handled handle_new_reconnect_token(EventContext& context, const EventBytes& event) {
  auto room = room_of(context);
  if (!room) return Fail(room.error());
  if (auto token = text_of(event, "token")) {
    auto lock = (*room)->lock_join_data();
    (*room)->join_data().token = std::string(*token);
  }
  return std::vector<uint8_t>{};
}

// A peer's arrival is the server's fact and reaches the program whatever
// the filter says of its user data; user data the filter refuses (clear
// text in a room with a cipher, a frame that does not open, a rollback) is
// not: the event then carries an empty binary, or stays without user data.
// Sockets are made only for peers in the room, as its delivered PeerJoined
// and PeerLeft events tell.
Handled handle_peer_joined(EventContext& context, const EventBytes& event) {
  auto peer_id = peer_id_of(event, "peer_id");
  if (!peer_id) return Fail(Dropped{"invalid peer id"});
  auto user_data = event.field("user_data");
  Bytes bytes;
  if (user_data && !event.nil_at(*user_data)) {
    auto binary = event.binary_at(*user_data);
    if (!binary) return Fail(Dropped{"user_data must be binary"});
    bytes.assign(binary->begin(), binary->end());
  }
  auto filtered = context.filter.incoming_user_data(
      *peer_id, std::move(bytes), context.listed ? PeerNews::kListedJoin : PeerNews::kLaterJoin);
  if (auto sockets = context.sockets.lock()) sockets->add_member(*peer_id);
  if (user_data) return with_filtered(event, *user_data, filtered ? *filtered : Bytes{});
  if (filtered && !filtered->empty()) {
    return event.with_field("user_data", bin_header_unless_value(*filtered), *filtered);
  }
  return std::vector<uint8_t>{};
}

// A change announces nothing but the peer's data, so when the filter refuses
// the user data the whole event goes and the program keeps what it last
// had from the peer.
Handled handle_peer_changed(EventContext& context, const EventBytes& event) {
  auto peer_id = peer_id_of(event, "peer_id");
  if (!peer_id) return Fail(Dropped{"invalid peer id"});
  auto user_data = event.field("user_data");
  if (!user_data) return std::vector<uint8_t>{};
  Bytes bytes;
  if (auto binary = event.binary_at(*user_data)) bytes.assign(binary->begin(), binary->end());
  auto filtered = context.filter.incoming_user_data(*peer_id, std::move(bytes), PeerNews::kChange);
  if (!filtered) return Fail(Dropped{"filter dropped user_data"});
  return with_filtered(event, *user_data, *filtered);
}

Handled handle_peer_left(EventContext& context, const EventBytes& event) {
  auto peer_id = peer_id_of(event, "peer_id");
  if (auto sockets = context.sockets.lock(); sockets && peer_id) sockets->remove_member(*peer_id);
  context.message.left_peer_id = peer_id;
  return std::vector<uint8_t>{};
}

Handled handle_message_received(EventContext& context, const EventBytes& event) {
  auto sender = peer_id_of(event, "sender_peer_id");
  if (!sender) return Fail(Dropped{"invalid peer id"});
  auto message = event.field("message");
  if (!message) return std::vector<uint8_t>{};
  auto binary = event.binary_at(*message);
  if (!binary) return Fail(Dropped{"message must be binary"});
  auto filtered = context.filter.incoming_message(*sender, Bytes(binary->begin(), binary->end()));
  if (!filtered) return Fail(Dropped{"filter dropped message"});
  return with_filtered(event, *message, *filtered);
}

constexpr std::string_view kJoinedKeys[] = {"room_id", "own_peer_id", "customer"};
constexpr std::string_view kPeerKeys[] = {"peer_id", "user_data"};
constexpr std::string_view kPeerLeftKeys[] = {"peer_id"};
constexpr std::string_view kMessageKeys[] = {"sender_peer_id", "message"};
constexpr std::string_view kTokenKeys[] = {"token"};

constexpr RoomEventRow kRoomEvents[] = {
    {"Joined", kJoinedKeys, handle_joined, PeerListing::kStarts},
    {"PeerJoined", kPeerKeys, handle_peer_joined, PeerListing::kContinues},
    {"PeerChanged", kPeerKeys, handle_peer_changed, PeerListing::kEnds},
    {"PeerLeft", kPeerLeftKeys, handle_peer_left, PeerListing::kEnds},
    {"MessageReceived", kMessageKeys, handle_message_received, PeerListing::kEnds},
    {"NewReconnectToken", kTokenKeys, handle_new_reconnect_token, PeerListing::kKeeps},
};

constexpr bool keys_fit_the_event_bytes() {
  for (const RoomEventRow& row : kRoomEvents) {
    if (row.keys.size() > kMaxEventKeys) return false;
  }
  return true;
}
static_assert(keys_fit_the_event_bytes(), "EventBytes holds at most kMaxEventKeys fields");

}  // namespace

const RoomEventRow* room_event_row(std::string_view name) {
  for (const RoomEventRow& row : kRoomEvents) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::span<const std::string_view> room_event_keys(std::string_view name) {
  const RoomEventRow* row = room_event_row(name);
  return row ? row->keys : std::span<const std::string_view>{};
}

}  // namespace varn::client
