// The process-wide registry through which a cipher's binding reaches its
// room again: to have the own user data sent once more (key rotation,
// password change) and to put a peer's user data that became readable on
// the room's event texts.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "oru/src/crypto/binding.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/common/src/runtime/channel.h"

namespace oru::crypto {

// Made by the room when it starts, held strongly only by the room object;
// the registry keeps a weak reference.
struct RoomLink {
  std::weak_ptr<varn::client::RoomShared> room;
  // The sender of the room's event texts, held by the room's event sink:
  // held weakly here so that the texts end with the room's worker.
  std::weak_ptr<varn::runtime::Sender<varn::client::QueuedEvent>> events;
};

// A fresh binding id (1, 2, ...; never reused).
uint64_t next_binding_id();

// Stores a weak reference to `link` under `binding_id`, replacing any entry.
void register_cipher_binding(uint64_t binding_id, const std::shared_ptr<RoomLink>& link);
void unregister_cipher_binding(uint64_t binding_id);
// The link while its room object lives, else none.
std::shared_ptr<RoomLink> lookup_cipher_binding(uint64_t binding_id);

// Asks the registered room to send the own user data again; nothing when
// the room is gone.
void request_key_rotation(uint64_t binding_id);

// Queues {"PeerChanged":{"peer_id":p,"user_data":V}} on the registered
// room's event texts, V being `user_data` as JSON (user_data_json);
// nothing when the room is gone.
void publish_peer_changed(uint64_t binding_id, uint32_t peer_id,
                          std::span<const uint8_t> user_data);

// User data as JSON: one MessagePack value converted (maps as objects with
// their keys in ascending order, the last of equal keys winning), or, when
// the bytes are not exactly one convertible value, the array of the bytes.
std::string user_data_json(std::span<const uint8_t> user_data);

// Hooks that reach the room through this registry.
BindingHooks registry_hooks();

}  // namespace oru::crypto
