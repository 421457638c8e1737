/*
 * Keeps a process-wide map from binding id to a weak RoomLink behind a shared mutex. Registration
 * and removal lock it exclusively, and lookups lock it shared. The hooks from registry_hooks look
 * the link up, then lock the room or its event sender, and do nothing once either is gone, so a
 * binding never keeps its room alive. peer_changed_event builds the MessagePack event those hooks
 * queue.
 */
#include "oru/src/crypto/binding_registry.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "varn/client_lib/src/room/event_bytes.h"
#include "varn/common/src/msgpack/writer.h"

namespace oru::crypto {
namespace {

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<uint64_t, std::weak_ptr<RoomLink>> links;
};

Registry& registry() {
  static Registry* instance =
      new Registry();  // lives past static destruction: rooms may outlive it
  return *instance;
}

// Starts at 1, and fetch_add returns the value before the increment, so the first id is 1 and ids
// climb without reuse.
std::atomic<uint64_t> binding_counter{1};

}  // namespace

uint64_t next_binding_id() {
  return binding_counter.fetch_add(1);
}

void register_cipher_binding(uint64_t binding_id, const std::shared_ptr<RoomLink>& link) {
  std::unique_lock lock(registry().mutex);
  // operator[] creates or overwrites the entry, so registering an id again replaces its link.
  registry().links[binding_id] = link;
}

void unregister_cipher_binding(uint64_t binding_id) {
  std::unique_lock lock(registry().mutex);
  registry().links.erase(binding_id);
}

std::shared_ptr<RoomLink> lookup_cipher_binding(uint64_t binding_id) {
  std::shared_lock lock(registry().mutex);
  auto found = registry().links.find(binding_id);
  if (found == registry().links.end()) return nullptr;
  // An entry whose RoomLink has died stays in the map but yields null here.
  return found->second.lock();
}

void request_key_rotation(uint64_t binding_id) {
  auto link = lookup_cipher_binding(binding_id);
  if (!link) return;
  if (auto room = link->room.lock()) room->send_command(varn::client::RefreshUserDataCommand{});
}

void publish_peer_changed(uint64_t binding_id, uint32_t peer_id,
                          std::span<const uint8_t> user_data) {
  auto link = lookup_cipher_binding(binding_id);
  if (!link) return;
  if (auto events = link->events.lock()) {
    events->send(varn::client::QueuedEvent{peer_changed_event(peer_id, user_data)});
  }
}

std::vector<uint8_t> peer_changed_event(uint32_t peer_id, std::span<const uint8_t> user_data) {
  const std::vector<uint8_t> head =
      varn::client::bin_header_unless_value(user_data, varn::client::Embedding::kJsonValue);
  std::vector<uint8_t> event;
  // Room for the fixed keys and headers around the user data, so the writer need not grow for
  // them.
  event.reserve(64 + user_data.size());
  varn::msgpack::MsgpackWriter writer(event);
  writer.write_map_header(1);
  writer.write_str("PeerChanged");
  writer.write_map_header(2);
  writer.write_str("peer_id");
  writer.write_uint(peer_id);
  writer.write_str("user_data");
  writer.write_raw(head);
  writer.write_raw(user_data);
  return event;
}

BindingHooks registry_hooks() {
  // The free functions convert to the std::function members. Each is called with the binding id
  // that selects the room.
  return BindingHooks{&request_key_rotation, &publish_peer_changed};
}

}  // namespace oru::crypto
