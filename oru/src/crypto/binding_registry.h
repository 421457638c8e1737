// The process-wide registry through which a cipher's binding reaches its
// room again: to have the own user data sent once more (key rotation,
// password change) and to put a peer's user data that became readable on
// the room's event stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "oru/src/crypto/binding.h"
#include "varn/client_lib/src/room/room_shared.h"
#include "varn/common/src/runtime/channel.h"

namespace oru::crypto {

// Made by the room when it starts, held strongly only by the room object;
// the registry keeps a weak reference.
struct RoomLink {
  std::weak_ptr<varn::client::RoomShared> room;
  // The sender of the room's event stream, held by the room's event sink:
  // held weakly here so that the stream ends with the room's worker.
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

// Queues peer_changed_event on the registered room's call stream; nothing
// when the room is gone.
void publish_peer_changed(uint64_t binding_id, uint32_t peer_id,
                          std::span<const uint8_t> user_data);

// {"PeerChanged":{"peer_id":p,"user_data":V}} as MessagePack, V being the
// value the user data encodes when it is exactly one value with a JSON form
// that fits in the event, else the user data as a bin (the program then
// gets its bytes).
std::vector<uint8_t> peer_changed_event(uint32_t peer_id, std::span<const uint8_t> user_data);

// Hooks that reach the room through this registry.
BindingHooks registry_hooks();

}  // namespace oru::crypto
