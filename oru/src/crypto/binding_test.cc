/*
 * Tests the CryptoBinding operations against a RoomRecord that records each hook call. Each test
 * builds its binding with bound, then drives it through seals, opens, connection starts and
 * password changes. It checks rotation requests, published peers, salts and counters. Several
 * tests set own_encryptor->packets or bytes directly to push a key to its rotation limits without
 * sealing a million payloads.
 */
#include "oru/src/crypto/binding.h"

#include <gtest/gtest.h>

#include <functional>

#include "oru/src/crypto/testing/crypto_fixture.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/testing/hex.h"

namespace oru::crypto {
namespace {

using testing::Bytes;
using testing::bytes_of;

constexpr uint64_t kBindingId = 42;

// Records what the binding asks of its room.
struct RoomRecord {
  std::vector<uint64_t> rotation_requests;
  std::vector<std::pair<uint32_t, Bytes>> published;

  // The lambdas capture this, so the RoomRecord must outlive any binding built with these hooks.
  // Each test keeps both in the same scope.
  BindingHooks hooks() {
    return {[this](uint64_t id) { rotation_requests.push_back(id); },
            [this](uint64_t id, uint32_t peer, std::span<const uint8_t> data) {
              EXPECT_EQ(id, kBindingId);
              published.emplace_back(peer, Bytes(data.begin(), data.end()));
            }};
  }
};

// On failure the test is marked failed and a default CryptoBinding is returned, so the caller
// still gets a value.
CryptoBinding bound(RoomRecord& room, const MasterKey& key = testing::password_key()) {
  auto binding = make_crypto_binding(key, kBindingId, room.hooks());
  if (!binding) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(binding);
    return CryptoBinding();
  }
  return std::move(*binding);
}

// The salt a user-data frame publishes.
Bytes salt_of(const Bytes& frame) {
  // The 32 bytes starting at offset 11. TheOwnUserDataCarriesOutTheRotation also reads byte 43,
  // the one right after them.
  return Bytes(frame.begin() + 11, frame.begin() + 43);
}

TEST(Binding, RotationFiresPastItsThresholdsOnce) {
  struct Case {
    const char* what;
    uint64_t packets_before;
    uint64_t bytes_before;
    bool fires;
  };
  // Each case seals one 5-byte message: one payload, 21 sealed bytes.
  const Case cases[] = {
      {"999,999 payloads", 999'998, 0, false},
      {"1,000,000 payloads", 999'999, 0, true},
      {"2^31 - 1 bytes", 0, 2'147'483'647 - 21, false},
      {"2^31 bytes", 0, 2'147'483'648 - 21, true},
  };
  // Each case uses a fresh room and binding, so requests do not carry over between cases.
  for (const auto& c : cases) {
    RoomRecord room;
    CryptoBinding binding = bound(room);
    binding.own_encryptor->packets = c.packets_before;
    binding.own_encryptor->bytes = c.bytes_before;
    // For example, 999,999 packets before plus this seal makes 1,000,000, which is over
    // kRotationPackets. 2^31 - 21 bytes plus 21 makes 2^31, over kRotationBytes, while one byte
    // fewer stays at the limit.
    ASSERT_TRUE(seal_own_message(binding, bytes_of("hello")));
    EXPECT_EQ(room.rotation_requests.size(), c.fires ? 1u : 0u) << c.what;
    EXPECT_EQ(binding.rotation_pending, c.fires) << c.what;
    if (!c.fires) continue;
    EXPECT_EQ(room.rotation_requests[0], kBindingId);
    // Asked once until the rotation is carried out, whatever seals next.
    ASSERT_TRUE(seal_own_message(binding, bytes_of("hello")));
    ASSERT_TRUE(encrypt_datagram(binding, varn::testing::from_hex("00 01 07 90 aa")));
    EXPECT_EQ(room.rotation_requests.size(), 1u) << c.what;
  }
}

TEST(Binding, TheOwnUserDataCarriesOutTheRotation) {
  RoomRecord room;
  CryptoBinding binding = bound(room);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes before, seal_own_user_data(binding, bytes_of("me")));
  ASSERT_TRUE(seal_own_message(binding, bytes_of("hello")));
  // Pushed past the limit directly, so the next message seal trips rotation_check.
  binding.own_encryptor->packets = 1'000'000;
  ASSERT_TRUE(seal_own_message(binding, bytes_of("hello")));
  ASSERT_EQ(room.rotation_requests, (std::vector<uint64_t>{kBindingId}));

  // The pending rotation is carried out inside this call, before the frame is sealed.
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes after, seal_own_user_data(binding, bytes_of("me")));
  EXPECT_FALSE(binding.rotation_pending);
  EXPECT_NE(salt_of(after), salt_of(before));
  EXPECT_EQ(after[43], 0x01) << "the new salt's frame is its key's first user data";
  // The new key has sealed only this frame.
  EXPECT_EQ(binding.own_encryptor->packets, 1u);
  // One counter per purpose, and on the new key only one of them has advanced.
  EXPECT_EQ(binding.own_encryptor->counters, (std::array<uint32_t, 3>{0, 1, 0}));
  EXPECT_EQ(room.rotation_requests.size(), 1u);

  // Peers take the new salt and open what the new key seals.
  Decryptor peer = new_decryptor(testing::password_key());
  // before opens first, so after arrives as a later user data with a different salt, and the peer
  // must switch to the new key.
  ASSERT_TRUE(open_peer_user_data(peer, 5, before, Shown::kLater));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes opened,
                              open_peer_user_data(peer, 5, after, Shown::kLater));
  EXPECT_EQ(opened, bytes_of("me"));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_own_message(binding, bytes_of("new key")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes opened_message, open_message(peer, 5, message));
  EXPECT_EQ(opened_message, bytes_of("new key"));
}

// The check runs after every seal, also one that failed, and after every
// opened datagram.
TEST(Binding, RotationCheckRunsAfterFailedSealsAndOpenedDatagrams) {
  RoomRecord room;
  CryptoBinding binding = bound(room);
  // With the message counter at its maximum the seal is refused, yet the packet count alone trips
  // the rotation.
  binding.own_encryptor->counters[index_of(CryptoPurpose::kMessage)] = 4294967295u;
  binding.own_encryptor->packets = 1'000'000;
  auto refused = seal_own_message(binding, bytes_of("hello"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::kCounterExhausted);
  EXPECT_EQ(room.rotation_requests.size(), 1u);

  RoomRecord receiving_room;
  CryptoBinding receiver = bound(receiving_room);
  receiver.own_encryptor->packets = 1'000'000;
  // A datagram from sender 9 that does not open still runs the receiver's rotation check on its
  // own key.
  EXPECT_FALSE(decrypt_datagram(receiver, 9, varn::testing::from_hex("00 01 07 90 aa")));
  EXPECT_EQ(receiving_room.rotation_requests.size(), 1u);
}

TEST(Binding, WithoutPasswordNothingIsSealedOrRotated) {
  RoomRecord room;
  // A null key gives a binding with no own key.
  CryptoBinding binding = bound(room, nullptr);
  EXPECT_FALSE(binding.own_encryptor);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes user_data, seal_own_user_data(binding, bytes_of("me")));
  EXPECT_EQ(user_data, bytes_of("me"));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_own_message(binding, bytes_of("hi")));
  EXPECT_EQ(message, bytes_of("hi"));
  const Bytes datagram = varn::testing::from_hex("00 01 07 90 aa");
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed, encrypt_datagram(binding, datagram));
  // The room prefix and the media pass through unchanged.
  EXPECT_EQ(sealed, datagram);
  EXPECT_TRUE(room.rotation_requests.empty());
}

// Once the own user data has gone out (a hello), it is due again exactly
// when the peers could not open what the binding seals now from what they
// got: the key changed since, or a rotation waits for the user data. Sealing
// it again makes it current.
TEST(Binding, TheOwnUserDataIsDueAgainOnceItsKeyIsNoLongerTheOwnKey) {
  struct Case {
    const char* what;
    MasterKey password;
    std::function<void(CryptoBinding&)> after_hello;
    bool due;
  };
  // Builds a case step that changes the password, failing the test if the change is refused.
  const auto set_password = [](MasterKey key) {
    return [key](CryptoBinding& binding) { ASSERT_TRUE(set_password_bound(binding, key)); };
  };
  const Case cases[] = {
      {"nothing", testing::password_key(), [](CryptoBinding&) {}, false},
      {"a message and a datagram", testing::password_key(),
       [](CryptoBinding& binding) {
         ASSERT_TRUE(seal_own_message(binding, bytes_of("hi")));
         ASSERT_TRUE(encrypt_datagram(binding, varn::testing::from_hex("00 01 07 90 aa")));
       },
       false},
      {"a new connection begun", testing::password_key(), begin_own_connection, false},
      {"another password", testing::password_key(), set_password(testing::other_key()), true},
      {"the same password again", testing::password_key(), set_password(testing::password_key()),
       true},
      {"the password taken away", testing::password_key(), set_password(nullptr), true},
      {"still no password", nullptr, set_password(nullptr), false},
      {"a password given", nullptr, set_password(testing::password_key()), true},
      {"a rotation asked for", testing::password_key(),
       [](CryptoBinding& binding) {
         binding.own_encryptor->packets = 1'000'000;
         ASSERT_TRUE(seal_own_message(binding, bytes_of("hi")));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RoomRecord room;
    CryptoBinding binding = bound(room, c.password);
    // Before the first hello the key has sealed nothing, so no fresh key is set here.
    begin_own_connection(binding);
    ASSERT_TRUE(seal_own_user_data(binding, bytes_of("hello")));
    EXPECT_FALSE(own_user_data_due(binding));
    c.after_hello(binding);
    // A begun connection is not due, because own_user_data_due ignores fresh_key_due. The same
    // password again is due, since set_password_bound always makes a new key with a new salt.
    // "Still no password" is not due, as both salts are empty.
    EXPECT_EQ(own_user_data_due(binding), c.due);
    // Sealing again records the current salt and carries out any pending rotation, which clears
    // what made the user data due.
    ASSERT_TRUE(seal_own_user_data(binding, bytes_of("again")));
    EXPECT_FALSE(own_user_data_due(binding));
  }
}

TEST(Binding, PasswordChanges) {
  RoomRecord room;
  CryptoBinding binding = bound(room);
  // A peer under the same password, one under "other", one in plain.
  ASSERT_RESULT_OK_AND_ASSIGN(auto same_peer, new_own_encryptor(*testing::password_key()));
  ASSERT_RESULT_OK_AND_ASSIGN(auto other_peer, new_own_encryptor(*testing::other_key()));
  std::optional<OwnEncryptor> same_sender(std::move(same_peer));
  std::optional<OwnEncryptor> other_sender(std::move(other_peer));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes one, seal_user_data(same_sender, bytes_of("one")));
  ASSERT_TRUE(open_peer_user_data(binding.decryptor, 1, one, Shown::kLater));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes two, seal_user_data(other_sender, bytes_of("two")));
  ASSERT_FALSE(open_peer_user_data(binding.decryptor, 2, two, Shown::kLater));
  ASSERT_FALSE(open_peer_user_data(binding.decryptor, 3, bytes_of("three"), Shown::kLater));
  const auto states = [&binding] {
    std::vector<size_t> out;
    // The index of each peer's stored variant, which is the state that peer is in.
    for (uint32_t peer : {1, 2, 3}) out.push_back(binding.decryptor.peers.at(peer).index());
    return out;
  };
  constexpr size_t kPlain = 0, kKeyed = 1, kMismatch = 2;
  const Bytes first_salt(binding.own_encryptor->salt.begin(), binding.own_encryptor->salt.end());

  // The same password: a new own key, the peers as they were.
  auto same = std::make_shared<SecretKey>();
  std::copy(testing::password_key()->bytes().begin(), testing::password_key()->bytes().end(),
            same->bytes().begin());
  // Equal bytes still make a new own key and salt, while the peers keep their states, so nothing
  // is published.
  ASSERT_TRUE(set_password_bound(binding, same));
  EXPECT_NE(Bytes(binding.own_encryptor->salt.begin(), binding.own_encryptor->salt.end()),
            first_salt);
  EXPECT_EQ(states(), (std::vector<size_t>{kKeyed, kMismatch, kPlain}));
  EXPECT_EQ(room.rotation_requests.size(), 1u);
  EXPECT_TRUE(room.published.empty());

  // Another password: peers re-keyed, the one that now opens republished.
  ASSERT_TRUE(set_password_bound(binding, testing::other_key()));
  EXPECT_EQ(states(), (std::vector<size_t>{kMismatch, kKeyed, kPlain}));
  EXPECT_EQ(room.published, (std::vector<std::pair<uint32_t, Bytes>>{{2, bytes_of("two")}}));
  EXPECT_EQ(room.rotation_requests.size(), 2u);
  EXPECT_TRUE(same_master_key(binding.master_key, testing::other_key()));

  // No password: the own data goes out in plain, no peer opens.
  ASSERT_TRUE(set_password_bound(binding, nullptr));
  EXPECT_FALSE(binding.own_encryptor);
  EXPECT_EQ(states(), (std::vector<size_t>{kMismatch, kMismatch, kPlain}));
  // With no own key the user data goes out as given.
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes plain, seal_own_user_data(binding, bytes_of("me")));
  EXPECT_EQ(plain, bytes_of("me"));
  // A rotation is requested on every password change, including removal.
  EXPECT_EQ(room.rotation_requests.size(), 3u);
  EXPECT_EQ(room.published.size(), 1u);
}

}  // namespace
}  // namespace oru::crypto
