#include "oru/src/crypto/room_binding.h"

#include "oru/src/crypto/encryption.h"
#include "varn/common/src/json/reader.h"
#include "varn/common/src/log.h"
#include "varn/common/src/overloaded.h"

namespace oru::crypto {
namespace {

using varn::client::Bytes;

// The result's bytes, or none with a log line naming what failed (never the
// data itself). Clear text in a room with a password is worth a warning, a
// line a second at most (`cleartext_lines`, one per kind): a peer without
// the password, or a server posing as one, may send any amount of it.
std::optional<Bytes> or_none(CryptoResult<std::vector<uint8_t>> result, std::string_view what,
                             varn::log::RateLimit& cleartext_lines) {
  if (result) return std::move(*result);
  if (result.error() != CryptoError::kUnencryptedInEncryptedRoom) {
    varn::log::debug("cipher.filter_refused",
                     {{"what", what}, {"error", to_string(result.error())}});
  } else if (auto line = cleartext_lines.admit()) {
    varn::log::warn("cipher.cleartext_dropped", {{"what", what}}, *line);
  }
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

// Whether a RoomStatusChanged payload is a status: {"status": s, "message":
// text} or [s, text], s one of "joining", "joined", "closed".
bool is_room_status(const varn::json::JsonValue& payload) {
  const varn::json::JsonValue* status = payload.find("status");
  const varn::json::JsonValue* message = payload.find("message");
  if (const auto* fields = payload.as_array(); fields != nullptr && fields->size() == 2) {
    status = &(*fields)[0];
    message = &(*fields)[1];
  }
  if (status == nullptr || message == nullptr || message->as_string() == nullptr) return false;
  const std::string* name = status->as_string();
  return name != nullptr && (*name == "joining" || *name == "joined" || *name == "closed");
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
  static varn::log::RateLimit cleartext_lines;
  std::lock_guard lock(binding_->mutex);
  return or_none(open_peer_user_data(binding_->binding.decryptor, peer_id, user_data),
                 "peer user data", cleartext_lines);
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
  static varn::log::RateLimit cleartext_lines;
  std::lock_guard lock(binding_->mutex);
  return or_none(open_message(binding_->binding.decryptor, sender_peer_id, message), "peer message",
                 cleartext_lines);
}

void observe_cipher_event(LockedBinding& binding, std::string_view event_text) {
  // Every event passes here: only the payloads looked at are read as trees,
  // any other is skipped, so a large event costs no copy.
  varn::json::JsonReader in(event_text, varn::json::kRoomEventJsonDepthBudget);
  if (!in.begin_object("an event")) return;
  auto key = in.next_key();
  if (!key || !*key) return;
  const std::string name = std::move(**key);
  std::optional<varn::json::JsonValue> payload;
  if (name == "RoomStatusChanged" || name == "PeerLeft") {
    auto value = in.read_value();
    if (!value) return;
    payload = std::move(*value);
  } else if (!in.skip_value()) {
    return;
  }
  // Exactly one member.
  auto more = in.next_key();
  if (!more || *more || !payload) return;
  std::lock_guard lock(binding.mutex);
  Decryptor& decryptor = binding.binding.decryptor;
  if (name == "RoomStatusChanged") {
    if (is_room_status(*payload)) forget_peers(decryptor);
  } else if (auto peer = left_peer(*payload)) {
    forget_peer(decryptor, *peer);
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
