// Keys of the end-to-end cipher, derived from the room password.
//
// The master key is PBKDF2-HMAC-SHA256 of the password over a fixed salt
// that every peer shares; the AES-256-GCM key of a sender is PBKDF2 of the
// master key over the sender's salt, which it publishes in its user data, so
// every peer that knows the password derives every sender's key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "oru/src/crypto/utils.h"

namespace oru::crypto {

// Salt of the master key, the same for every peer.
inline constexpr std::string_view kMasterSalt = "tuvl_wenzah_plomib_qex";
inline constexpr uint32_t kMasterKeyIterations = 600'000;
inline constexpr uint32_t kPeerKeyIterations = 600;

// The 32-byte master key, immutable and shared by the cipher, its binding
// and the binding's decryptor. A null MasterKey means "no password".
using MasterKey = std::shared_ptr<const SecretKey>;

// PBKDF2-HMAC-SHA256(password, kMasterSalt, 600000 iterations). The password
// is the UTF-8 bytes of a text or raw bytes; an empty password is a password.
// Costs 600000 HMAC computations: run it off any latency-sensitive thread.
MasterKey derive_master_key(std::span<const uint8_t> password);

// Both absent, the same shared key, or keys of the same bytes.
bool same_master_key(const MasterKey& a, const MasterKey& b);

// The AES-256-GCM key of the sender that published `salt` (any length):
// PBKDF2-HMAC-SHA256(master key bytes, salt, 600 iterations).
void derive_peer_key(const SecretKey& master, std::span<const uint8_t> salt, SecretKey& out);

// The same key, ready to seal or open.
AesGcm derive_peer_cipher(const SecretKey& master, std::span<const uint8_t> salt);

}  // namespace oru::crypto
