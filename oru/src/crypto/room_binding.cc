/*
 * Connects a room's data path to its CryptoBinding. Each CipherRoomFilter call locks the shared
 * LockedBinding's mutex, passes the bytes to a sealing or opening function, and turns a failed
 * result into none plus a log line. Incoming messages and datagrams that are sealed but that no
 * key opens for their sender increment the binding's atomic counters, which can be read without
 * the mutex. Room events (a peer leaving, the own join, a connection starting and ending) reach
 * the decryptor under the same mutex. peer_crypto_status maps a peer's decryptor entry to a
 * status.
 */
#include "oru/src/crypto/room_binding.h"

#include "oru/src/crypto/encryption.h"
#include "varn/base/src/log.h"
#include "varn/base/src/overloaded.h"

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
  // Only clear text in a keyed room is warned of; every other refusal (forged, replayed,
  // malformed, unknown key) stays at debug level and is not rate limited.
  if (result.error() != CryptoError::kUnencryptedInEncryptedRoom) {
    varn::log::debug("cipher.filter_refused",
                     {{"what", what}, {"error", to_string(result.error())}});
  } else if (auto line = cleartext_lines.admit()) {
    varn::log::warn("cipher.cleartext_dropped", {{"what", what}}, *line);
  }
  return std::nullopt;
}

// A sealed frame of a peer that no key of the room opened for that peer.
bool unopened(CryptoError error) {
  // Exactly these three errors count as unopened; a malformed frame's error is not counted.
  return error == CryptoError::kMissingPeerKey || error == CryptoError::kAuthenticationFailed ||
         error == CryptoError::kReplayed;
}

}  // namespace

std::optional<Bytes> CipherRoomFilter::outgoing_user_data(const Bytes& user_data) {
  std::lock_guard lock(binding_->mutex);
  // A failed seal is never replaced by the plaintext: the warning is logged and none makes the
  // room drop the call.
  auto sealed = seal_own_user_data(binding_->binding, user_data);
  if (!sealed) {
    varn::log::warn("cipher.seal_failed",
                    {{"what", "user data"}, {"error", to_string(sealed.error())}});
    return std::nullopt;
  }
  return std::move(*sealed);
}

std::optional<Bytes> CipherRoomFilter::incoming_user_data(uint32_t peer_id, Bytes user_data,
                                                          varn::client::PeerNews news) {
  // Function-local static, so one limit covers this kind for every filter in the process;
  // incoming_message keeps a separate one.
  static varn::log::RateLimit cleartext_lines;
  // Only a join seen in the room listing counts as shown in the listing; kLaterJoin and any other
  // news map to kLater.
  const Shown shown =
      news == varn::client::PeerNews::kListedJoin ? Shown::kInListing : Shown::kLater;
  std::lock_guard lock(binding_->mutex);
  return or_none(open_peer_user_data(binding_->binding.decryptor, peer_id, user_data, shown),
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
  auto opened = open_message(binding_->binding.decryptor, sender_peer_id, message);
  // Counting needs all three checks: the open failed, the message carries the sealed-frame mark
  // (so clear text is not counted), and the error is one of the unopened kinds.
  if (!opened && is_marked(message) && unopened(opened.error())) {
    binding_->unopened_messages.fetch_add(1);
  }
  return or_none(std::move(opened), "peer message", cleartext_lines);
}

void CipherRoomFilter::connection_begins() {
  std::lock_guard lock(binding_->mutex);
  begin_own_connection(binding_->binding);
}

void CipherRoomFilter::connection_ended() {
  std::lock_guard lock(binding_->mutex);
  forget_peers(binding_->binding.decryptor);
}

bool CipherRoomFilter::own_user_data_due() const {
  std::lock_guard lock(binding_->mutex);
  return oru::crypto::own_user_data_due(binding_->binding);
}

void cipher_peer_left(LockedBinding& binding, uint32_t peer_id) {
  std::lock_guard lock(binding.mutex);
  forget_peer(binding.binding.decryptor, peer_id);
}

void cipher_joined(LockedBinding& binding, uint32_t own_peer_id) {
  std::lock_guard lock(binding.mutex);
  set_own_peer_id(binding.binding.decryptor, own_peer_id);
}

CryptoResult<std::vector<uint8_t>> open_room_datagram(LockedBinding& binding, uint32_t sender,
                                                      std::span<const uint8_t> datagram) {
  std::lock_guard lock(binding.mutex);
  auto opened = decrypt_datagram(binding.binding, sender, datagram);
  // Unlike messages, datagrams have no mark check, so only the error kind decides whether a
  // datagram is counted.
  if (!opened && unopened(opened.error())) binding.unopened_datagrams.fetch_add(1);
  return opened;
}

// Takes no lock, yet the decryptor is only valid under the binding mutex, so the caller must hold
// it.
PeerCryptoStatus peer_crypto_status(const Decryptor& decryptor, uint32_t peer_id) {
  auto found = decryptor.peers.find(peer_id);
  if (found == decryptor.peers.end()) return PeerCryptoStatus::kUnknown;
  // A null master key means the room has no password; this decides whether a plain peer is a
  // mismatch or simply unencrypted.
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
