/*
 * Carries out the binding operations over a CryptoBinding. Every seal and open runs through
 * checked, so rotation_check follows it. In this file every change of own key goes through
 * install_own_encryptor, which keeps the decryptor told which salt is the binding's own. Rotation
 * works in two stages: rotation_check sets rotation_pending and asks the room through its hook,
 * and the next seal_own_user_data makes the new key before sealing. user_data_salt records the key
 * under which the peers last got the own user data, and own_user_data_due compares it with the
 * current key.
 */
#include "oru/src/crypto/binding.h"

#include "oru/src/crypto/datagram_cipher.h"
#include "varn/base/src/log.h"
#include "varn/common/src/datagram/room_datagram.h"

namespace oru::crypto {
namespace {

// An empty hook is skipped, so a binding whose hooks are unset never calls out.
void request_key_rotation(CryptoBinding& binding) {
  if (binding.hooks.request_key_rotation) binding.hooks.request_key_rotation(binding.binding_id);
}

// Makes `own` the key the binding seals with, and tells the decryptor its
// salt: frames under it come from no peer.
void install_own_encryptor(CryptoBinding& binding, std::optional<OwnEncryptor> own) {
  binding.own_encryptor = std::move(own);
  // Read back through the member, since `own` has been moved from.
  const auto& encryptor = binding.own_encryptor;
  set_own_salt(binding.decryptor,
               encryptor ? std::span<const uint8_t>(encryptor->salt) : std::span<const uint8_t>());
}

// The own key's salt; none without a password.
std::optional<std::array<uint8_t, kSaltSize>> own_salt(const CryptoBinding& binding) {
  if (!binding.own_encryptor) return std::nullopt;
  return binding.own_encryptor->salt;
}

// Runs a seal, then the rotation check whatever the seal's outcome.
template <class Seal>
auto checked(CryptoBinding& binding, Seal seal) {
  auto result = seal();
  // Runs even when the seal failed, so a key with an exhausted counter still asks for rotation
  // once it is past its limits.
  rotation_check(binding);
  return result;
}

}  // namespace

CryptoResult<CryptoBinding> make_crypto_binding(MasterKey master_key, uint64_t binding_id,
                                                BindingHooks hooks) {
  // The own key is made first, so a randomness failure returns the error before any binding
  // exists.
  auto own = own_encryptor_for(master_key);
  if (!own) return varn::Fail(own.error());
  // own_encryptor starts empty and is filled through install_own_encryptor so the decryptor learns
  // the salt. Braced elements initialise in order, so new_decryptor reads master_key before the
  // member is moved from it.
  CryptoBinding binding{std::nullopt, new_decryptor(master_key), std::move(master_key), binding_id,
                        false,        std::move(hooks)};
  install_own_encryptor(binding, std::move(*own));
  return binding;
}

void rotation_check(CryptoBinding& binding) {
  const auto& own = binding.own_encryptor;
  // Returns while a rotation is already pending, so the room is asked once per key however many
  // seals follow.
  if (!own || binding.rotation_pending) return;
  // The comparison is strict: 999,999 packets stay on the key, and the seal that makes 1,000,000
  // trips it.
  if (own->packets > kRotationPackets || own->bytes > kRotationBytes) {
    binding.rotation_pending = true;
    request_key_rotation(binding);
  }
}

void begin_own_connection(CryptoBinding& binding) {
  // A key whose packets are still 0 has sealed nothing and is kept. Otherwise the next user data
  // gets a new key.
  binding.fresh_key_due = binding.own_encryptor && binding.own_encryptor->packets > 0;
}

bool own_user_data_due(const CryptoBinding& binding) {
  // The optionals are compared. Without a password both are empty and equal, so nothing is due. A
  // password change installs a new salt that no longer matches.
  return binding.rotation_pending || binding.user_data_salt != own_salt(binding);
}

CryptoResult<std::vector<uint8_t>> seal_own_user_data(CryptoBinding& binding,
                                                      std::span<const uint8_t> plaintext) {
  if (binding.rotation_pending || binding.fresh_key_due) {
    auto fresh = own_encryptor_for(binding.master_key);
    if (fresh) {
      install_own_encryptor(binding, std::move(*fresh));
      binding.rotation_pending = false;
    } else if (binding.rotation_pending) {
      return varn::Fail(fresh.error());
    } else {
      varn::log::warn("cipher.fresh_key_failed", {{"error", to_string(fresh.error())}});
    }
    // Cleared both on success and after the warning, so a failed fresh key is not retried until
    // begin_own_connection sets the flag again.
    binding.fresh_key_due = false;
  }
  auto sealed = checked(binding, [&] { return seal_user_data(binding.own_encryptor, plaintext); });
  // Recorded only when the seal succeeded, so a failed frame leaves the own user data due. Without
  // a password the empty salt is recorded.
  if (sealed) binding.user_data_salt = own_salt(binding);
  return sealed;
}

CryptoResult<std::vector<uint8_t>> seal_own_message(CryptoBinding& binding,
                                                    std::span<const uint8_t> plaintext) {
  return checked(binding, [&] { return seal_message(binding.own_encryptor, plaintext); });
}

CryptoResult<std::vector<uint8_t>> encrypt_datagram(CryptoBinding& binding,
                                                    std::span<const uint8_t> datagram) {
  const auto room = varn::split_room_datagram(datagram);
  if (!room) return varn::Fail(CryptoError::kInvalidFormat);
  std::vector<uint8_t> out;
  // out is handed to seal_datagram already holding the room prefix, and is reserved for the input
  // plus kDatagramOverhead.
  out.reserve(datagram.size() + kDatagramOverhead);
  out.assign(room->prefix.begin(), room->prefix.end());
  auto sealed =
      checked(binding, [&] { return seal_datagram(binding.own_encryptor, room->media, out); });
  // On failure out is dropped, so no part of a datagram reaches the caller.
  if (!sealed) return varn::Fail(sealed.error());
  return out;
}

CryptoResult<std::vector<uint8_t>> decrypt_datagram(CryptoBinding& binding, uint32_t sender,
                                                    std::span<const uint8_t> datagram) {
  const auto room = varn::split_room_datagram(datagram);
  if (!room) return varn::Fail(CryptoError::kInvalidFormat);
  std::vector<uint8_t> out;
  out.reserve(datagram.size());
  out.assign(room->prefix.begin(), room->prefix.end());
  auto opened =
      checked(binding, [&] { return open_datagram(binding.decryptor, sender, room->media, out); });
  if (!opened) return varn::Fail(opened.error());
  return out;
}

CryptoResult<void> set_password_bound(CryptoBinding& binding, MasterKey master_key) {
  // The new own key first: without randomness the password change is
  // refused as a whole rather than leaving the own data to go out unsealed.
  auto own = own_encryptor_for(master_key);
  if (!own) return varn::Fail(own.error());
  install_own_encryptor(binding, std::move(*own));
  // Each peer whose stored frame opens under the new key is passed to publish_peer_changed, if
  // that hook is set.
  rekey_peers(binding.decryptor, master_key,
              [&binding](uint32_t peer, std::span<const uint8_t> user_data) {
                if (binding.hooks.publish_peer_changed) {
                  binding.hooks.publish_peer_changed(binding.binding_id, peer, user_data);
                }
              });
  // Stored only after rekey_peers, which works from the key passed in.
  binding.master_key = std::move(master_key);
  // Asked in every case, with or without a password, so the room sends the own user data again
  // under the new key or in plain. rotation_pending stays unset because own_user_data_due already
  // sees the changed salt.
  request_key_rotation(binding);
  return {};
}

}  // namespace oru::crypto
