#include "varn/client_lib/src/room/server_events.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "varn/base/src/log.h"
#include "varn/client_lib/src/downstream.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"

namespace varn::client {
namespace {

using msgpack::MsgMap;
using msgpack::MsgMapEntry;
using msgpack::MsgValue;

// Why a handler drops its event (logged, never shown).
struct Dropped {
  std::string_view reason;
};
using Handled = Result<void, Dropped>;

// What the tree of one event may cost beyond the frame: room for any event
// a room server sends, and at most about twice the frame otherwise. A frame
// packed with one-byte values (nils, empty arrays) would cost a tree node of
// sizeof(MsgValue) for each byte, and the program a Python object.
constexpr size_t kEventTreeSlackBytes = size_t{4} << 20;

size_t event_value_budget(size_t frame_bytes) {
  return (2 * frame_bytes + kEventTreeSlackBytes) / sizeof(MsgValue);
}

std::optional<uint32_t> peer_id_of(const MsgValue* value) {
  if (value == nullptr) return std::nullopt;
  const uint64_t* id = value->as_uint();
  if (id == nullptr || *id > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

// Filter output as it appears in the event: the value it encodes when it
// is exactly one MessagePack value, else the bytes as a binary.
MsgValue unpack_filtered_bytes(Bytes bytes) {
  size_t consumed = 0;
  auto value = msgpack::read_msgpack_value(bytes, &consumed);
  if (value && consumed == bytes.size()) return std::move(*value);
  return MsgValue::binary(std::move(bytes));
}

Handled handle_joined(RoomShared& room, MsgValue& payload) {
  const MsgValue* room_id = payload.find("room_id");
  const std::string* name = room_id == nullptr ? nullptr : room_id->as_string();
  {
    auto lock = room.lock_join_data();
    room.join_data().room_id = name ? std::optional(*name) : std::nullopt;
  }
  room.set_own_peer_id(peer_id_of(payload.find("own_peer_id")).value_or(0));
  return {};
}

// The facts of a Joined event for the binding, by the same rule as the own
// peer id stored above: an id that is no u32 joins nothing.
std::optional<JoinedFacts> joined_facts(const MsgValue& payload) {
  auto own_peer_id = peer_id_of(payload.find("own_peer_id"));
  const MsgValue* room_id = payload.find("room_id");
  const MsgValue* customer = payload.find("customer");
  if (!own_peer_id || room_id == nullptr || customer == nullptr) return std::nullopt;
  if (room_id->as_string() == nullptr || customer->as_string() == nullptr) return std::nullopt;
  return JoinedFacts{*own_peer_id, *room_id->as_string(), *customer->as_string()};
}

Handled handle_new_reconnect_token(RoomShared& room, MsgValue& payload) {
  const MsgValue* token = payload.find("token");
  if (token != nullptr && token->as_string() != nullptr) {
    auto lock = room.lock_join_data();
    room.join_data().token = *token->as_string();
  }
  return {};
}

// A peer's arrival is the server's fact and reaches the program whatever
// the filter says of its user data; user data the filter refuses (clear
// text in a room with a cipher, a frame that does not open, a rollback) is
// not: the event then carries an empty binary, or stays without user data.
Handled handle_peer_joined(RoomFilter& filter, MsgValue& payload) {
  auto peer_id = peer_id_of(payload.find("peer_id"));
  if (!peer_id) return Fail(Dropped{"invalid peer id"});
  MsgValue* user_data = payload.find("user_data");
  Bytes bytes;
  if (user_data != nullptr && !user_data->is_nil()) {
    const msgpack::MsgBinary* binary = user_data->as_binary();
    if (binary == nullptr) return Fail(Dropped{"user_data must be binary"});
    bytes = *binary;
  }
  auto filtered = filter.incoming_user_data(*peer_id, std::move(bytes));
  if (user_data != nullptr) {
    *user_data = unpack_filtered_bytes(filtered ? std::move(*filtered) : Bytes{});
  } else if (filtered && !filtered->empty()) {
    payload.as_map()->push_back(
        MsgMapEntry{MsgValue::string("user_data"), unpack_filtered_bytes(std::move(*filtered))});
  }
  return {};
}

// A change announces nothing but the peer's data, so when the filter refuses
// the user data the whole event goes and the program keeps what it last
// had from the peer.
Handled handle_peer_changed(RoomFilter& filter, MsgValue& payload) {
  auto peer_id = peer_id_of(payload.find("peer_id"));
  if (!peer_id) return Fail(Dropped{"invalid peer id"});
  MsgValue* user_data = payload.find("user_data");
  if (user_data == nullptr) return {};
  const msgpack::MsgBinary* binary = user_data->as_binary();
  auto filtered = filter.incoming_user_data(*peer_id, binary ? *binary : Bytes{});
  if (!filtered) return Fail(Dropped{"filter dropped user_data"});
  *user_data = unpack_filtered_bytes(std::move(*filtered));
  return {};
}

Handled handle_message_received(RoomFilter& filter, MsgValue& payload) {
  auto sender = peer_id_of(payload.find("sender_peer_id"));
  if (!sender) return Fail(Dropped{"invalid peer id"});
  MsgValue* message = payload.find("message");
  if (message == nullptr) return {};
  const msgpack::MsgBinary* binary = message->as_binary();
  if (binary == nullptr) return Fail(Dropped{"message must be binary"});
  auto filtered = filter.incoming_message(*sender, *binary);
  if (!filtered) return Fail(Dropped{"filter dropped message"});
  *message = unpack_filtered_bytes(std::move(*filtered));
  return {};
}

Handled handle_event(RoomFilter& filter, const std::weak_ptr<RoomShared>& weak_room,
                     std::string_view name, MsgValue& payload) {
  if (name == "Joined" || name == "NewReconnectToken") {
    auto room = weak_room.lock();
    if (!room) return Fail(Dropped{"room has been abandoned"});
    return name == "Joined" ? handle_joined(*room, payload)
                            : handle_new_reconnect_token(*room, payload);
  }
  if (name == "PeerJoined") return handle_peer_joined(filter, payload);
  if (name == "PeerChanged") return handle_peer_changed(filter, payload);
  if (name == "MessageReceived") return handle_message_received(filter, payload);
  return {};
}

// Sockets are made only for peers in the room, as its delivered PeerJoined
// and PeerLeft events tell.
void track_membership(const std::weak_ptr<RoomShared>& weak_room, std::string_view name,
                      MsgValue& payload) {
  if (name != "PeerJoined" && name != "PeerLeft") return;
  auto peer_id = peer_id_of(payload.find("peer_id"));
  auto room = weak_room.lock();
  if (!peer_id || !room) return;
  if (name == "PeerJoined") {
    room->add_member(*peer_id);
  } else {
    room->remove_member(*peer_id);
  }
}

}  // namespace

std::optional<ServerMessage> filter_server_event(RoomFilter& filter,
                                                 const std::weak_ptr<RoomShared>& room,
                                                 MsgValue event) {
  MsgMap* entries = event.as_map();
  if (entries == nullptr || entries->empty()) return std::nullopt;
  MsgMapEntry& first = entries->front();
  const std::string* name = first.key.as_string();
  if (name == nullptr || first.value.as_map() == nullptr) return std::nullopt;
  auto handled = handle_event(filter, room, *name, first.value);
  if (!handled) {
    log::debug("room.event_dropped", {{"event", *name}, {"reason", handled.error().reason}});
    return std::nullopt;
  }
  track_membership(room, *name, first.value);
  ServerMessage message;
  if (*name == "Joined") {
    message.joined = joined_facts(first.value);
  } else if (*name == "PeerLeft") {
    message.left_peer_id = peer_id_of(first.value.find("peer_id"));
  }
  if (!msgpack::has_json_form(event)) return std::nullopt;
  if (!msgpack::encode_msgpack_value(event, message.value)) return std::nullopt;
  return message;
}

Result<void, RoomError> deliver_server_event(RoomFilter& filter,
                                             const std::weak_ptr<RoomShared>& weak_room,
                                             std::span<const uint8_t> frame) {
  auto event = msgpack::read_msgpack_value(frame, nullptr, msgpack::kMsgValueMaxLevels,
                                           event_value_budget(frame.size()));
  if (!event) {
    return Fail(RoomError::decode(event.error().to_string()));
  }
  auto message = filter_server_event(filter, weak_room, std::move(*event));
  if (!message) return {};
  if (auto room = weak_room.lock()) {
    message->unread =
        room->unread_events()->add(message->value.size() + kUnreadMessageOverheadBytes);
    room->downstream().deliver(std::move(*message));
  }
  return {};
}

}  // namespace varn::client
