#include "oru/src/crypto/binding_registry.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "varn/base/src/json/reader.h"
#include "varn/base/src/json/writer.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"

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

std::atomic<uint64_t> binding_counter{1};

std::string byte_array_json(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    varn::json::append_uint(out, bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace

uint64_t next_binding_id() {
  return binding_counter.fetch_add(1);
}

void register_cipher_binding(uint64_t binding_id, const std::shared_ptr<RoomLink>& link) {
  std::unique_lock lock(registry().mutex);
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
  std::string text = R"({"PeerChanged":{"peer_id":)";
  varn::json::append_uint(text, peer_id);
  text += R"(,"user_data":)";
  text += user_data_json(user_data);
  text += "}}";
  if (auto events = link->events.lock()) events->send(varn::client::QueuedEvent{std::move(text)});
}

std::string user_data_json(std::span<const uint8_t> user_data) {
  size_t consumed = 0;
  auto value = varn::msgpack::read_msgpack_value(user_data, &consumed);
  if (!value || consumed != user_data.size()) return byte_array_json(user_data);
  std::string written;
  if (!varn::msgpack::write_value_json(*value, written)) return byte_array_json(user_data);
  // Written maps keep their stored order and repeated keys; the event has
  // each key once, in ascending order, the last value winning.
  auto parsed = varn::json::parse_json(written, varn::json::kRoomEventJsonDepthBudget);
  if (!parsed) return byte_array_json(user_data);
  return varn::json::to_json(varn::json::sorted_unique(std::move(*parsed)));
}

BindingHooks registry_hooks() {
  return BindingHooks{&request_key_rotation, &publish_peer_changed};
}

}  // namespace oru::crypto
