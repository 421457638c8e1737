// The room-side state of a cipher bound to one room, and the operations that
// run on it: sealing the own user data, messages and datagrams, opening the
// peers' datagrams, key rotation and password changes.
//
// The record has no lock of its own: its owner keeps it behind the binding
// mutex and calls every function here with that mutex held, from the Python
// thread (datagram sealing, password changes) or the pool thread (the room
// filter, datagram opening). The hooks are called with the mutex held too.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "oru/src/crypto/crypto_error.h"
#include "oru/src/crypto/decryption.h"
#include "oru/src/crypto/encryption.h"
#include "oru/src/crypto/keys.h"

namespace oru::crypto {

// Own sealing limits of one key: beyond them the key is replaced.
inline constexpr uint64_t kRotationPackets = 999'999;
inline constexpr uint64_t kRotationBytes = 2'147'483'647;  // 2^31 - 1

// How the binding reaches its room.
struct BindingHooks {
  // Asks the room to send the own user data again through the binding.
  std::function<void(uint64_t binding_id)> request_key_rotation;
  // Hands a peer's user data that became readable to the room's events.
  std::function<void(uint64_t binding_id, uint32_t peer, std::span<const uint8_t> user_data)>
      publish_peer_changed;
};

struct CryptoBinding {
  std::optional<OwnEncryptor> own_encryptor;  // none without a password
  Decryptor decryptor;
  MasterKey master_key;  // null without a password
  uint64_t binding_id = 0;
  bool rotation_pending = false;
  BindingHooks hooks;
  // The room is connecting: the next own user data, the new connection's
  // hello, goes under a fresh key, so that a rejoin under a new peer id
  // never needs a key that another id (the old one, still listed) holds.
  bool fresh_key_due = false;
  // The salt of the key the own user data last went out under (none: in
  // plain, or not sent yet). The peers learn the own key from nothing else,
  // so while this is not the own key's salt they open nothing this side
  // seals.
  std::optional<std::array<uint8_t, kSaltSize>> user_data_salt = std::nullopt;
};

// A binding with a fresh own key from `master_key` (none when null).
// Errors: kRandomUnavailable.
CryptoResult<CryptoBinding> make_crypto_binding(MasterKey master_key, uint64_t binding_id,
                                                BindingHooks hooks);

// After every seal and every opened datagram: once the own key has sealed
// more than kRotationPackets payloads or kRotationBytes bytes, asks the room
// once to send the own user data again, which carries out the rotation.
void rotation_check(CryptoBinding& binding);

// The room starts a connection: the next own user data goes under a fresh
// key unless the key has sealed nothing yet.
void begin_own_connection(CryptoBinding& binding);

// Whether the own user data has to go out again: the key it last went under
// is no longer the own key (a password change since), or a rotation waits
// for it.
bool own_user_data_due(const CryptoBinding& binding);

// The own user-data frame (the bytes unchanged without a password). A
// pending rotation, or a fresh key due, is carried out first, so the frame
// with the new salt is the new key's first user-data payload. Errors:
// kRandomUnavailable (no new key could be made for a rotation; the old key
// and the pending flag stay; a fresh key that cannot be made leaves the old
// one in use, with a warning, rather than keep the room from rejoining),
// seal_payload's.
CryptoResult<std::vector<uint8_t>> seal_own_user_data(CryptoBinding& binding,
                                                      std::span<const uint8_t> plaintext);

// The own message frame (the bytes unchanged without a password).
// Errors: seal_payload's.
CryptoResult<std::vector<uint8_t>> seal_own_message(CryptoBinding& binding,
                                                    std::span<const uint8_t> plaintext);

// The whole datagram as sent, its leading QUIC varint copied unchanged and
// the rest sealed by seal_datagram. Errors: kInvalidFormat (empty, or shorter
// than its varint), seal_datagram's; nothing is to be sent then.
CryptoResult<std::vector<uint8_t>> encrypt_datagram(CryptoBinding& binding,
                                                    std::span<const uint8_t> datagram);

// The whole datagram as received from `sender`, opened. Errors:
// kInvalidFormat (empty, or shorter than its varint), open_datagram's; the
// datagram is to be dropped then.
CryptoResult<std::vector<uint8_t>> decrypt_datagram(CryptoBinding& binding, uint32_t sender,
                                                    std::span<const uint8_t> datagram);

// A new password (`master_key`, null for none): a new own key, the peer table
// re-keyed (peers whose stored user data now opens are published), the new
// key stored, and the room asked to send the own user data again.
// Errors: kRandomUnavailable, with nothing changed.
CryptoResult<void> set_password_bound(CryptoBinding& binding, MasterKey master_key);

}  // namespace oru::crypto
