/*
 * Derives the room's keys with PBKDF2-HMAC-SHA256: the master key from the password over the
 * shared salt, and a sender's cipher key from the master key bytes over that sender's salt.
 */
#include "oru/src/crypto/keys.h"

#include "oru/src/crypto/pbkdf2.h"

namespace oru::crypto {

MasterKey derive_master_key(std::span<const uint8_t> password) {
  auto key = std::make_shared<SecretKey>();
  const std::span<const uint8_t> salt(reinterpret_cast<const uint8_t*>(kMasterSalt.data()),
                                      kMasterSalt.size());
  pbkdf2_sha256(password, salt, kMasterKeyIterations, *key);
  return key;
}

bool same_master_key(const MasterKey& a, const MasterKey& b) {
  // Equal pointers cover both nulls and one shared key; past that, a single null means unequal.
  if (a == b) return true;
  if (!a || !b) return false;
  return equal_bytes(a->bytes(), b->bytes());
}

void derive_peer_key(const SecretKey& master, std::span<const uint8_t> salt, SecretKey& out) {
  pbkdf2_sha256(master.bytes(), salt, kPeerKeyIterations, out);
}

AesGcm derive_peer_cipher(const SecretKey& master, std::span<const uint8_t> salt) {
  SecretKey key;
  derive_peer_key(master, salt, key);
  return AesGcm(key);
}

}  // namespace oru::crypto
