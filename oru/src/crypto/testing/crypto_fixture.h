// Shared keys and byte helpers of the cipher's tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oru/src/crypto/decryption.h"
#include "oru/src/crypto/encryption.h"
#include "oru/src/crypto/keys.h"

namespace oru::crypto::testing {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text);

// The master keys of the passwords "password" and "other", given as their
// bytes (a derivation costs 600000 HMACs; the key tests check these bytes).
const MasterKey& password_key();
const MasterKey& other_key();

// The salt 00 01 .. 1f of the known-answer vectors.
std::array<uint8_t, kSaltSize> fixed_salt();

// An encryptor under "password" with fixed_salt() whose next payload of
// `purpose` carries `next_counter`.
OwnEncryptor fixed_encryptor(CryptoPurpose purpose = CryptoPurpose::kMessage,
                             uint32_t next_counter = 1);

// A decryptor under `master` whose peer `peer` has published the user data
// of `sender` (so the peer is Keyed with the sender's salt).
Decryptor decryptor_knowing(uint32_t peer, std::optional<OwnEncryptor>& sender,
                            const MasterKey& master = password_key());

}  // namespace oru::crypto::testing
