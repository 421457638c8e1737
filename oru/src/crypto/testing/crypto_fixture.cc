/*
 * Supplies fixed inputs for cipher tests: two distinct master keys built once from hex, a counting
 * salt, an encryptor whose next seal uses a chosen counter, and a decryptor that has already
 * opened one peer's user data.
 */
#include "oru/src/crypto/testing/crypto_fixture.h"

#include <gtest/gtest.h>

#include <numeric>

#include "varn/common/src/testing/hex.h"

namespace oru::crypto::testing {

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

namespace {

// The hex bytes are copied into the front of the key's storage; the rest stays as SecretKey
// constructs it.
MasterKey key_from_hex(std::string_view hex) {
  auto key = std::make_shared<SecretKey>();
  const Bytes bytes = varn::testing::from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), key->bytes().begin());
  return key;
}

}  // namespace

const MasterKey& password_key() {
  // A function-local static, so every call returns the same shared key; other_key's bytes differ,
  // which is what makes mismatch cases.
  static const MasterKey key =
      key_from_hex("58075487bab3215813438774fc84ece6ef1e6b06ef65951a168881addeff0976");
  return key;
}

const MasterKey& other_key() {
  static const MasterKey key =
      key_from_hex("e15cb782357502ee3b9ef335e0073b01b518e83f0851b0d222c57731bb2a614f");
  return key;
}

std::array<uint8_t, kSaltSize> fixed_salt() {
  std::array<uint8_t, kSaltSize> salt;
  // The salt's bytes count up from 0: 0, 1, 2, up to kSaltSize−1.
  std::iota(salt.begin(), salt.end(), uint8_t{0});
  return salt;
}

OwnEncryptor fixed_encryptor(CryptoPurpose purpose, uint32_t next_counter) {
  OwnEncryptor encryptor = own_encryptor_with_salt(*password_key(), fixed_salt());
  // The counter is stored one below, so the next seal uses next_counter; for example, 5 stores 4.
  encryptor.counters[index_of(purpose)] = next_counter - 1;
  return encryptor;
}

Decryptor decryptor_knowing(uint32_t peer, std::optional<OwnEncryptor>& sender,
                            const MasterKey& master) {
  Decryptor decryptor = new_decryptor(master);
  // Sealing advances the caller's sender in place, which is why it is taken by reference.
  auto frame = seal_user_data(sender, bytes_of("hello"));
  EXPECT_TRUE(frame.has_value());
  auto opened = open_peer_user_data(decryptor, peer, *frame, Shown::kLater);
  EXPECT_TRUE(opened.has_value());
  return decryptor;
}

}  // namespace oru::crypto::testing
