#include "oru/src/crypto/room_binding.h"

#include "oru/src/crypto/encryption.h"
#include "varn/common/src/json/reader.h"
#include "varn/common/src/log.h"
#include "varn/common/src/overloaded.h"

namespace oru::crypto {
namespace {

using varn::client::Bytes;

// The result's bytes, or none with a log line naming what failed (never the
// data itself).
std::optional<Bytes> or_none(CryptoResult<std::vector<uint8_t>> result, std::string_view what) {
  if (result) return std::move(*result);
  varn::log::debug("cipher.filter_refused", {{"what", what}, {"error", to_string(result.error())}});
  return std::nullopt;
}

// The peer id of a PeerLeft payload: {"peer_id": p} or [p].
std::optional<uint32_t> left_peer(const varn::json::JsonValue& payload) {
  const varn::json::JsonValue* peer = payload.find("peer_id");
  if (const auto* fields = payload.as_array(); fields != nullptr && !fields->empty()) {
    peer = &fields->front();
  }
  if (peer == nullptr) return std::nullopt;
  const uint64_t* id = peer->as_uint();
  if (id == nullptr || *id > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*id);
}

}  // namespace

std::optional<Bytes> CipherRoomFilter::outgoing_user_data(const Bytes& user_data) {
  std::lock_guard lock(binding_->mutex);
  auto sealed = seal_own_user_data(binding_->binding, user_data);
  if (!sealed) {
    varn::log::warn("cipher.seal_failed",
                    {{"what", "user data"}, {"error", to_string(sealed.error())}});
    return std::nullopt;
  }
  return std::move(*sealed);
}

std::optional<Bytes> CipherRoomFilter::incoming_user_data(uint32_t peer_id, Bytes user_data) {
  std::lock_guard lock(binding_->mutex);
  return or_none(open_peer_user_data(binding_->binding.decryptor, peer_id, user_data),
                 "peer user data");
}

std::optional<Bytes> CipherRoomFilter::outgoing_message(Bytes message) {
  std::lock_guard lock(binding_->mutex);
  auto sealed = seal_own_message(binding_->binding, message);
  if (!sealed) {
    varn::log::warn("cipher.seal_failed",
                    {{"what", "message"}, {"error", to_string(sealed.error())}});
    return std::nullopt;
  }
  return std::move(*sealed);
}

std::optional<Bytes> CipherRoomFilter::incoming_message(uint32_t sender_peer_id, Bytes message) {
  std::lock_guard lock(binding_->mutex);
  return or_none(open_message(binding_->binding.decryptor, sender_peer_id, message),
                 "peer message");
}

void observe_cipher_event(LockedBinding& binding, std::string_view event_text) {
  auto event = varn::json::parse_json(event_text);
  if (!event) return;
  const varn::json::JsonObject* members = event->as_object();
  if (members == nullptr || members->size() != 1) return;
  const varn::json::JsonMember& only = members->front();
  std::lock_guard lock(binding.mutex);
  auto& peers = binding.binding.decryptor.peers;
  if (only.key == "RoomStatusChanged") {
    peers.clear();
  } else if (only.key == "PeerLeft") {
    if (auto peer = left_peer(only.value)) peers.erase(*peer);
  }
}

PeerCryptoStatus peer_crypto_status(const Decryptor& decryptor, uint32_t peer_id) {
  auto found = decryptor.peers.find(peer_id);
  if (found == decryptor.peers.end()) return PeerCryptoStatus::kUnknown;
  const bool keyed_room = decryptor.master_key != nullptr;
  return std::visit(varn::Overloaded{
                        [&](const PeerPlain&) {
                          return keyed_room ? PeerCryptoStatus::kPasswordMismatch
                                            : PeerCryptoStatus::kUnencrypted;
                        },
                        [](const PeerMismatch&) { return PeerCryptoStatus::kPasswordMismatch; },
                        [](const PeerKeyed&) { return PeerCryptoStatus::kEncrypted; },
                    },
                    found->second);
}

}  // namespace oru::crypto
