#include "oru/src/crypto/keys.h"

#include <gtest/gtest.h>

#include "oru/src/crypto/testing/crypto_fixture.h"
#include "varn/common/src/testing/hex.h"

namespace oru::crypto {
namespace {

using testing::bytes_of;
using varn::testing::to_hex;

// Expected keys computed with Python's hashlib.pbkdf2_hmac (and checked
// against a plain HMAC loop) from the byte layouts.
TEST(Keys, MasterKeyKnownAnswers) {
  const MasterKey derived = derive_master_key(bytes_of("password"));
  EXPECT_EQ(to_hex(derived->bytes(), ""),
            "58075487bab3215813438774fc84ece6ef1e6b06ef65951a168881addeff0976");
  EXPECT_TRUE(same_master_key(derived, testing::password_key()));
  EXPECT_TRUE(same_master_key(derive_master_key(bytes_of("other")), testing::other_key()));
  // An empty password is a password, not the absence of one.
  EXPECT_EQ(to_hex(derive_master_key({})->bytes(), ""),
            "23e7da917f415a3f7fa21ca0535d6ad7a20420c1b29a6f916db17d499fb71ebe");
}

TEST(Keys, PeerKeyKnownAnswer) {
  SecretKey key;
  derive_peer_key(*testing::password_key(), testing::fixed_salt(), key);
  EXPECT_EQ(to_hex(key.bytes(), ""),
            "6c1d19c7fe1be907a2574fe0a593491cff54c002a906ebdf3ad178570cae39de");
}

TEST(Keys, MasterKeysCompareByBytes) {
  const MasterKey& a = testing::password_key();
  auto again = std::make_shared<SecretKey>();
  std::copy(a->bytes().begin(), a->bytes().end(), again->bytes().begin());
  EXPECT_TRUE(same_master_key(a, again));
  EXPECT_TRUE(same_master_key(a, a));
  EXPECT_FALSE(same_master_key(a, testing::other_key()));
  EXPECT_FALSE(same_master_key(a, nullptr));
  EXPECT_FALSE(same_master_key(nullptr, a));
  EXPECT_TRUE(same_master_key(nullptr, nullptr));
}

}  // namespace
}  // namespace oru::crypto
