#include "oru/src/crypto/decryption.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "oru/src/crypto/datagram_cipher.h"
#include "oru/src/crypto/testing/crypto_fixture.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/testing/hex.h"

namespace oru::crypto {
namespace {

using testing::Bytes;
using testing::bytes_of;
using varn::testing::error_of;
using varn::testing::from_hex;

constexpr uint32_t kPeer = 7;

std::string state_of(const Decryptor& decryptor, uint32_t peer) {
  const auto entry = decryptor.peers.find(peer);
  if (entry == decryptor.peers.end()) return "none";
  constexpr const char* kNames[] = {"plain", "keyed", "mismatch"};
  return kNames[entry->second.index()];
}

std::optional<OwnEncryptor> sender_under(const MasterKey& master) {
  auto own = new_own_encryptor(*master);
  if (!own) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(own);
    return std::nullopt;
  }
  return std::move(*own);
}

// `peer` publishes user data under a key of its own from the password.
void join_with_a_new_key(Decryptor& decryptor, uint32_t peer) {
  std::optional<OwnEncryptor> own = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes user_data, seal_user_data(own, bytes_of("x")));
  ASSERT_TRUE(open_peer_user_data(decryptor, peer, user_data, Shown::kLater));
}

// The cipher marker, the bytes of `hex`, then `zeros` zero bytes.
Bytes marker_then(std::string_view hex, size_t zeros = 0) {
  Bytes frame(kCipherMarker.begin(), kCipherMarker.end());
  const Bytes rest = from_hex(hex);
  frame.insert(frame.end(), rest.begin(), rest.end());
  frame.resize(frame.size() + zeros);
  return frame;
}

TEST(Decryption, FramesOpenWithTheKeyOfThePublishedSalt) {
  std::optional<OwnEncryptor> own = testing::fixed_encryptor();
  Decryptor decryptor = testing::decryptor_knowing(kPeer, own);
  EXPECT_EQ(state_of(decryptor, kPeer), "keyed");
  auto frame = seal_message(own, bytes_of("hi there"));
  ASSERT_TRUE(frame);
  auto opened = open_message(decryptor, kPeer, *frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytes_of("hi there"));
  auto again = open_message(decryptor, kPeer, *frame);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CryptoError::kReplayed);
  // Any other peer id has no key for it.
  EXPECT_EQ(error_of(open_message(decryptor, kPeer + 1, *frame)), CryptoError::kMissingPeerKey);
}

TEST(Decryption, MessageOpeningRules) {
  std::optional<OwnEncryptor> own = testing::fixed_encryptor();
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed, seal_message(own, bytes_of("hello")));
  std::optional<OwnEncryptor> keyed_sender = testing::fixed_encryptor();
  Decryptor decryptor = testing::decryptor_knowing(kPeer, keyed_sender);
  std::optional<OwnEncryptor> none;
  Decryptor plain_peer = testing::decryptor_knowing(3, none, nullptr);
  Decryptor empty = new_decryptor(testing::password_key());

  struct Case {
    const char* what;
    Decryptor* decryptor;
    uint32_t sender;
    Bytes frame;
    std::optional<CryptoError> error;  // none: opens to the frame unchanged
  };
  const Case cases[] = {
      {"the server's messages pass, marked or not", &decryptor, 0, marker_then("ff"), {}},
      {"bare marker", &decryptor, kPeer, marker_then(""), CryptoError::kInvalidFormat},
      {"array of three", &decryptor, kPeer, marker_then("93 01 c4 10"),
       CryptoError::kInvalidFormat},
      {"array 16 cut short", &decryptor, kPeer, marker_then("dc 00"), CryptoError::kInvalidFormat},
      {"no array", &decryptor, kPeer, marker_then("c4 10"), CryptoError::kInvalidFormat},
      {"empty peer table, unmarked", &empty, kPeer, bytes_of("hello"),
       CryptoError::kMissingPeerKey},
      {"empty peer table, marked", &empty, kPeer, sealed, CryptoError::kMissingPeerKey},
      {"a keyed peer's unmarked message", &decryptor, kPeer, bytes_of("hello"),
       CryptoError::kMissingPeerKey},
      {"a plain peer's unmarked message", &plain_peer, 3, bytes_of("hello"), {}},
      {"a plain peer's marked message", &plain_peer, 3, sealed, CryptoError::kMissingPeerKey},
      {"counter negative", &decryptor, kPeer, marker_then("92 ff c4 10", 16),
       CryptoError::kInvalidFormat},
      {"counter beyond 32 bits", &decryptor, kPeer,
       marker_then("92 cf 00 00 00 01 00 00 00 00 c4 10", 16), CryptoError::kInvalidFormat},
      {"counter cut short", &decryptor, kPeer, marker_then("92 cd 00"),
       CryptoError::kInvalidFormat},
      {"no bin", &decryptor, kPeer, marker_then("92 01 a4", 16), CryptoError::kInvalidFormat},
      {"bin shorter than a tag", &decryptor, kPeer, marker_then("92 01 c4 0f", 15),
       CryptoError::kInvalidFormat},
      {"bin ends before the frame", &decryptor, kPeer, marker_then("92 01 c4 10", 17),
       CryptoError::kInvalidFormat},
      {"bin runs past the frame", &decryptor, kPeer, marker_then("92 01 c4 11", 16),
       CryptoError::kInvalidFormat},
      {"bin header cut short", &decryptor, kPeer, marker_then("92 01 c5 00"),
       CryptoError::kInvalidFormat},
      {"forged tag", &decryptor, kPeer, marker_then("92 01 c4 12", 18),
       CryptoError::kAuthenticationFailed},
  };
  for (const auto& c : cases) {
    auto opened = open_message(*c.decryptor, c.sender, c.frame);
    if (c.error) {
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(opened) << c.what << ": " << to_string(opened.error());
      EXPECT_EQ(*opened, c.frame) << c.what;
    }
  }
}

// Every byte before the ciphertext is associated data, and the ciphertext
// and tag are what the tag covers: no change to any byte may open. Failed
// openings leave the replay window alone, so the frame still opens after.
TEST(Decryption, NoAlteredOrTruncatedFrameOpens) {
  std::optional<OwnEncryptor> own = testing::fixed_encryptor();
  Decryptor decryptor = testing::decryptor_knowing(kPeer, own);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(own, bytes_of("a message")));
  for (size_t i = 0; i < message.size(); ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes altered = message;
      altered[i] ^= bit;
      EXPECT_FALSE(open_message(decryptor, kPeer, altered)) << "byte " << i;
    }
  }
  for (size_t size = 0; size < message.size(); ++size) {
    EXPECT_FALSE(open_message(decryptor, kPeer, std::span(message).first(size))) << size;
  }
  EXPECT_TRUE(open_message(decryptor, kPeer, message));

  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes user_data,
                              seal_user_data(own, bytes_of("new user data")));
  for (size_t i = 0; i < user_data.size(); ++i) {
    Bytes altered = user_data;
    altered[i] ^= 0x04;
    EXPECT_FALSE(open_peer_user_data(decryptor, kPeer, altered, Shown::kLater)) << "byte " << i;
  }
  for (size_t size = 0; size < user_data.size(); ++size) {
    EXPECT_FALSE(
        open_peer_user_data(decryptor, kPeer, std::span(user_data).first(size), Shown::kLater))
        << size;
  }
  EXPECT_TRUE(open_peer_user_data(decryptor, kPeer, user_data, Shown::kLater));
}

TEST(Decryption, UserDataSetsThePeerState) {
  std::optional<OwnEncryptor> own = sender_under(testing::password_key());
  std::optional<OwnEncryptor> stranger = sender_under(testing::other_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes first, seal_user_data(own, bytes_of("first")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes second, seal_user_data(own, bytes_of("second")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes foreign, seal_user_data(stranger, bytes_of("foreign")));
  const Bytes plain = bytes_of("plain");

  Decryptor with_password = new_decryptor(testing::password_key());
  Decryptor without = new_decryptor(nullptr);
  struct Step {
    const char* what;
    Decryptor* decryptor;
    const Bytes* frame;
    std::optional<CryptoError> error;
    const char* state_after;
  };
  const Step steps[] = {
      {"plain data without a password", &without, &plain, {}, "plain"},
      {"sealed data without a password", &without, &first, CryptoError::kEncryptedInUnencryptedRoom,
       "mismatch"},
      {"plain data with a password", &with_password, &plain,
       CryptoError::kUnencryptedInEncryptedRoom, "plain"},
      {"sealed under the password", &with_password, &first, {}, "keyed"},
      // A server re-sends a peer's unchanged user data: not a replay.
      {"the very same frame again", &with_password, &first, {}, "keyed"},
      {"a newer frame", &with_password, &second, {}, "keyed"},
      // A rollback tells nothing of the peer: it stays as it was.
      {"an older frame of the same key", &with_password, &first, CryptoError::kReplayed, "keyed"},
      {"sealed under another password", &with_password, &foreign,
       CryptoError::kAuthenticationFailed, "mismatch"},
      {"plain data while mismatched", &with_password, &plain,
       CryptoError::kUnencryptedInEncryptedRoom, "plain"},
  };
  for (const auto& step : steps) {
    auto opened = open_peer_user_data(*step.decryptor, kPeer, *step.frame, Shown::kLater);
    if (step.error) {
      ASSERT_FALSE(opened) << step.what;
      EXPECT_EQ(opened.error(), *step.error) << step.what;
    } else {
      ASSERT_TRUE(opened) << step.what << ": " << to_string(opened.error());
    }
    EXPECT_EQ(state_of(*step.decryptor, kPeer), step.state_after) << step.what;
  }
  // Peer ids are a connection's: on the next one, any id may present it.
  forget_peers(with_password);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes reopened,
                              open_peer_user_data(with_password, 9, second, Shown::kLater));
  EXPECT_EQ(reopened, bytes_of("second")) << "after the replay, a fresh entry opens the same frame";
}

// Readers take any MessagePack form of the array headers and of the salt's
// bin, not only the shortest ones this side writes.
TEST(Decryption, WiderHeadFormsOpen) {
  OwnEncryptor own = testing::fixed_encryptor();
  Bytes user_data = marker_then("dd 00 00 00 03 c5 00 20");
  user_data.insert(user_data.end(), own.salt.begin(), own.salt.end());
  ASSERT_TRUE(seal_payload(own, user_data, 0, bytes_of("wide"), CryptoPurpose::kUserData));
  Decryptor decryptor = new_decryptor(testing::password_key());
  auto opened = open_peer_user_data(decryptor, kPeer, user_data, Shown::kLater);
  ASSERT_TRUE(opened) << to_string(opened.error());
  EXPECT_EQ(*opened, bytes_of("wide"));

  Bytes message = marker_then("dc 00 02");
  ASSERT_TRUE(seal_payload(own, message, 0, bytes_of("also wide"), CryptoPurpose::kMessage));
  auto message_opened = open_message(decryptor, kPeer, message);
  ASSERT_TRUE(message_opened) << to_string(message_opened.error());
  EXPECT_EQ(*message_opened, bytes_of("also wide"));
}

TEST(Decryption, MalformedUserDataHeadsKeepThePeerState) {
  std::optional<OwnEncryptor> own = testing::fixed_encryptor(CryptoPurpose::kUserData);
  Decryptor decryptor = testing::decryptor_knowing(kPeer, own);
  const std::pair<Bytes, CryptoError> cases[] = {
      {marker_then("92 c4 01 00"), CryptoError::kInvalidFormat},
      {marker_then("93 a1 00"), CryptoError::kInvalidFormat},
      {marker_then("93 c5 00"), CryptoError::kInvalidFormat},
      {marker_then("93"), CryptoError::kInvalidFormat},
      {marker_then("93 c4 20 00 01 02"), CryptoError::kUnexpectedEnd},
  };
  for (const auto& [frame, error] : cases) {
    auto opened = open_peer_user_data(decryptor, kPeer, frame, Shown::kLater);
    ASSERT_FALSE(opened) << varn::testing::to_hex(frame);
    EXPECT_EQ(opened.error(), error) << varn::testing::to_hex(frame);
    EXPECT_EQ(state_of(decryptor, kPeer), "keyed");
  }
  // A peer first seen with a malformed head is recorded as plain.
  EXPECT_FALSE(open_peer_user_data(decryptor, 8, marker_then("93"), Shown::kLater));
  EXPECT_EQ(state_of(decryptor, 8), "plain");
}

// A peer that publishes user data under an unchanged salt keeps its replay
// windows; a new salt (a rotated key) brings fresh ones.
TEST(Decryption, ReplayWindowsLiveAsLongAsThePeerSalt) {
  std::optional<OwnEncryptor> own = sender_under(testing::password_key());
  Decryptor decryptor = testing::decryptor_knowing(kPeer, own);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(own, bytes_of("once")));
  ASSERT_TRUE(open_message(decryptor, kPeer, message));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes same_salt, seal_user_data(own, bytes_of("same salt")));
  ASSERT_TRUE(open_peer_user_data(decryptor, kPeer, same_salt, Shown::kLater));
  EXPECT_EQ(error_of(open_message(decryptor, kPeer, message)), CryptoError::kReplayed);

  std::optional<OwnEncryptor> rotated = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes new_salt, seal_user_data(rotated, bytes_of("new")));
  ASSERT_TRUE(open_peer_user_data(decryptor, kPeer, new_salt, Shown::kLater));
  EXPECT_EQ(error_of(open_message(decryptor, kPeer, message)), CryptoError::kAuthenticationFailed)
      << "the old key is gone with the old salt";
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes first_of_new_key,
                              seal_message(rotated, bytes_of("counter 1 again")));
  EXPECT_TRUE(open_message(decryptor, kPeer, first_of_new_key));
}

// A server can make any peer id look plain (a PeerJoined without user data
// does it); with a password that must not let its clear text through.
TEST(Decryption, UnderAPasswordAPlainPeersMessagesAreRefused) {
  for (const MasterKey& key : {testing::password_key(), MasterKey()}) {
    Decryptor decryptor = new_decryptor(key);
    (void)open_peer_user_data(decryptor, 3, {}, Shown::kLater);
    ASSERT_EQ(state_of(decryptor, 3), "plain");
    auto opened = open_message(decryptor, 3, bytes_of("clear"));
    if (key) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), CryptoError::kUnencryptedInEncryptedRoom);
    } else {
      EXPECT_EQ(*opened, bytes_of("clear")) << "a room without a password reads clear text";
    }
  }
}

// Replay state belongs to the sender's key: forgetting the peer (it left,
// or the connection changed) and meeting the key again under any peer id
// brings back its windows, so nothing it sealed opens twice and no older
// user data comes back. Only the last accepted frame opens again.
TEST(Decryption, ReplayStateOutlivesThePeer) {
  std::optional<OwnEncryptor> own = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes first, seal_user_data(own, bytes_of("first")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes second, seal_user_data(own, bytes_of("second")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(own, bytes_of("once")));
  Decryptor decryptor = new_decryptor(testing::password_key());
  ASSERT_TRUE(open_peer_user_data(decryptor, kPeer, first, Shown::kLater));
  ASSERT_TRUE(open_peer_user_data(decryptor, kPeer, second, Shown::kLater));
  ASSERT_TRUE(open_message(decryptor, kPeer, message));

  const auto rejoin = [&](uint32_t peer) {
    EXPECT_EQ(error_of(open_peer_user_data(decryptor, peer, first, Shown::kLater)),
              CryptoError::kReplayed);
    EXPECT_EQ(state_of(decryptor, peer), "none") << "a rollback puts no peer in the table";
    ASSERT_RESULT_OK_AND_ASSIGN(const Bytes opened,
                                open_peer_user_data(decryptor, peer, second, Shown::kLater));
    EXPECT_EQ(opened, bytes_of("second"));
    EXPECT_EQ(error_of(open_message(decryptor, peer, message)), CryptoError::kReplayed);
  };
  forget_peer(decryptor, kPeer);
  rejoin(kPeer);
  forget_peers(decryptor);
  rejoin(kPeer + 1);
  // The key's counters go on where they were.
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes next, seal_message(own, bytes_of("next")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes opened, open_message(decryptor, kPeer + 1, next));
  EXPECT_EQ(opened, bytes_of("next"));
}

// Once a peer has published user data under a new key, its old key's user
// data is the past, the last frame of it included.
TEST(Decryption, ASupersededKeysUserDataIsRefused) {
  std::optional<OwnEncryptor> old_key = sender_under(testing::password_key());
  std::optional<OwnEncryptor> new_key = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes old_data, seal_user_data(old_key, bytes_of("old")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes new_data, seal_user_data(new_key, bytes_of("new")));
  Decryptor decryptor = new_decryptor(testing::password_key());
  ASSERT_TRUE(open_peer_user_data(decryptor, kPeer, old_data, Shown::kLater));
  ASSERT_TRUE(open_peer_user_data(decryptor, kPeer, new_data, Shown::kLater));

  EXPECT_EQ(error_of(open_peer_user_data(decryptor, kPeer, old_data, Shown::kLater)),
            CryptoError::kReplayed);
  EXPECT_EQ(state_of(decryptor, kPeer), "keyed");
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes still, seal_message(new_key, bytes_of("still")));
  EXPECT_TRUE(open_message(decryptor, kPeer, still)) << "the peer keeps its new key";
  forget_peer(decryptor, kPeer);
  EXPECT_EQ(error_of(open_peer_user_data(decryptor, kPeer, old_data, Shown::kLater)),
            CryptoError::kReplayed);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes opened,
                              open_peer_user_data(decryptor, kPeer, new_data, Shown::kLater));
  EXPECT_EQ(opened, bytes_of("new"));
}

// A frame stored while it did not open is held to the same rule when a
// password change opens it: an older one than its key accepted stays shut.
TEST(Decryption, RekeyingOpensNoRollback) {
  std::optional<OwnEncryptor> own = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes first, seal_user_data(own, bytes_of("first")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes second, seal_user_data(own, bytes_of("second")));
  Decryptor decryptor = new_decryptor(testing::password_key());
  ASSERT_TRUE(open_peer_user_data(decryptor, kPeer, second, Shown::kLater));
  std::vector<uint32_t> published;
  const auto rekey = [&](MasterKey key) {
    rekey_peers(decryptor, std::move(key),
                [&](uint32_t peer, std::span<const uint8_t>) { published.push_back(peer); });
  };
  rekey(testing::other_key());
  ASSERT_FALSE(open_peer_user_data(decryptor, kPeer, first, Shown::kLater));
  ASSERT_EQ(state_of(decryptor, kPeer), "mismatch");
  rekey(testing::password_key());
  EXPECT_EQ(state_of(decryptor, kPeer), "mismatch");
  EXPECT_TRUE(published.empty());

  // The last accepted frame, stored the same way, opens again.
  rekey(testing::other_key());
  ASSERT_FALSE(open_peer_user_data(decryptor, kPeer, second, Shown::kLater));
  rekey(testing::password_key());
  EXPECT_EQ(state_of(decryptor, kPeer), "keyed");
  EXPECT_EQ(published, std::vector<uint32_t>{kPeer});
}

TEST(Decryption, RekeyingFollowsThePassword) {
  std::optional<OwnEncryptor> friend_sender = sender_under(testing::password_key());
  std::optional<OwnEncryptor> other_sender = sender_under(testing::other_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes friend_data,
                              seal_user_data(friend_sender, bytes_of("friend")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes other_data,
                              seal_user_data(other_sender, bytes_of("other")));
  Decryptor decryptor = new_decryptor(testing::password_key());
  ASSERT_TRUE(open_peer_user_data(decryptor, 1, friend_data, Shown::kLater));
  ASSERT_FALSE(open_peer_user_data(decryptor, 2, other_data, Shown::kLater));
  ASSERT_FALSE(open_peer_user_data(decryptor, 3, bytes_of("plain"), Shown::kLater));

  std::vector<std::pair<uint32_t, Bytes>> published;
  const auto rekey = [&](MasterKey key) {
    published.clear();
    rekey_peers(decryptor, std::move(key), [&](uint32_t peer, std::span<const uint8_t> data) {
      published.emplace_back(peer, Bytes(data.begin(), data.end()));
    });
    return std::vector<std::string>{state_of(decryptor, 1), state_of(decryptor, 2),
                                    state_of(decryptor, 3)};
  };
  using States = std::vector<std::string>;
  using Published = std::vector<std::pair<uint32_t, Bytes>>;

  // The same password given again, as a key of equal bytes.
  auto same = std::make_shared<SecretKey>();
  std::copy(testing::password_key()->bytes().begin(), testing::password_key()->bytes().end(),
            same->bytes().begin());
  EXPECT_EQ(rekey(same), (States{"keyed", "mismatch", "plain"}));
  EXPECT_TRUE(published.empty());

  EXPECT_EQ(rekey(testing::other_key()), (States{"mismatch", "keyed", "plain"}));
  EXPECT_EQ(published, (Published{{2, bytes_of("other")}}));

  EXPECT_EQ(rekey(nullptr), (States{"mismatch", "mismatch", "plain"}));
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(rekey(nullptr), (States{"mismatch", "mismatch", "plain"}));

  EXPECT_EQ(rekey(testing::password_key()), (States{"keyed", "mismatch", "plain"}));
  EXPECT_EQ(published, (Published{{1, bytes_of("friend")}}));
  // The re-opened key is live: the friend's next message opens.
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes hi, seal_message(friend_sender, bytes_of("hi")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes opened, open_message(decryptor, 1, hi));
  EXPECT_EQ(opened, bytes_of("hi"));
}

// The own key speaks for the own peer id alone: the own user data shown
// under another id (the own sealed "I approve" coming back as a peer's)
// opens for nobody, also while the connection's own id is not known yet and
// once the own key has been replaced.
TEST(Decryption, TheOwnKeySpeaksForNoPeer) {
  std::optional<OwnEncryptor> own = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes own_data, seal_user_data(own, bytes_of("me")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes approval, seal_message(own, bytes_of("I approve")));
  Decryptor decryptor = new_decryptor(testing::password_key());
  set_own_salt(decryptor, own->salt);
  const auto refused = [&](uint32_t peer, const char* what) {
    auto opened = open_peer_user_data(decryptor, peer, own_data, Shown::kLater);
    ASSERT_FALSE(opened) << what;
    EXPECT_EQ(opened.error(), CryptoError::kReplayed) << what;
    EXPECT_EQ(state_of(decryptor, peer), "none") << what;
    EXPECT_EQ(error_of(open_message(decryptor, peer, approval)), CryptoError::kMissingPeerKey)
        << what;
  };
  refused(88, "the own id not known yet");
  set_own_peer_id(decryptor, 5);
  refused(88, "another id");
  EXPECT_TRUE(open_peer_user_data(decryptor, 5, own_data, Shown::kLater))
      << "the own id's own user data";
  forget_peers(decryptor);
  refused(5, "the last connection's own id");

  std::optional<OwnEncryptor> rotated = sender_under(testing::password_key());
  set_own_salt(decryptor, rotated->salt);
  set_own_peer_id(decryptor, 5);
  refused(88, "a replaced own key, another id");
  refused(5, "a replaced own key, the own id");
}

// A key never leaves a peer id that holds it on a connection: its frames
// shown under another id do not open there, the newest neither (a member
// may seal one under another's salt). The server making the holder plain,
// or saying it left, changes nothing for the frames the key has shown;
// once the holder is gone, a frame the key sealed after everything it had
// accepted passes it on (a member of a build that keeps its salt rejoins
// under a new id). Ids are a connection's: on the next one the key is
// anyone's again.
TEST(Decryption, AKeyNeverLeavesAPeerIdThatHoldsIt) {
  std::optional<OwnEncryptor> member = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes current, seal_user_data(member, bytes_of("current")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(member, bytes_of("m1")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes rejoined, seal_user_data(member, bytes_of("rejoined")));
  Decryptor decryptor = new_decryptor(testing::password_key());
  ASSERT_TRUE(open_peer_user_data(decryptor, 5, current, Shown::kLater));
  const auto states = [&] { return state_of(decryptor, 5) + " " + state_of(decryptor, 88); };

  for (const Bytes* frame : {&current, &rejoined}) {
    EXPECT_EQ(error_of(open_peer_user_data(decryptor, 88, *frame, Shown::kLater)),
              CryptoError::kReplayed);
  }
  EXPECT_EQ(states(), "keyed none");
  EXPECT_EQ(error_of(open_message(decryptor, 88, message)), CryptoError::kMissingPeerKey);
  EXPECT_TRUE(open_message(decryptor, 5, message));
  ASSERT_FALSE(open_peer_user_data(decryptor, 5, bytes_of("plain"), Shown::kLater));
  EXPECT_EQ(error_of(open_peer_user_data(decryptor, 88, current, Shown::kLater)),
            CryptoError::kReplayed);
  forget_peer(decryptor, 5);
  EXPECT_EQ(error_of(open_peer_user_data(decryptor, 88, current, Shown::kLater)),
            CryptoError::kReplayed);
  EXPECT_EQ(states(), "none none");

  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes rejoined_at_88,
                              open_peer_user_data(decryptor, 88, rejoined, Shown::kLater));
  EXPECT_EQ(rejoined_at_88, bytes_of("rejoined"));
  EXPECT_EQ(states(), "none keyed");
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes next, seal_message(member, bytes_of("m2")));
  EXPECT_EQ(error_of(open_message(decryptor, 5, next)), CryptoError::kMissingPeerKey);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes next_at_88, open_message(decryptor, 88, next));
  EXPECT_EQ(next_at_88, bytes_of("m2"));
  EXPECT_EQ(error_of(open_peer_user_data(decryptor, 5, rejoined, Shown::kLater)),
            CryptoError::kReplayed);

  forget_peers(decryptor);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes rejoined_at_5,
                              open_peer_user_data(decryptor, 5, rejoined, Shown::kLater));
  EXPECT_EQ(rejoined_at_5, bytes_of("rejoined"));
  EXPECT_EQ(states(), "keyed none");
}

// A member who knows the password can seal user data under Ann's salt,
// which her user data shows in clear, with any counter, or show her very
// frame as its own. Ann (id 5) has sealed her hello (counter 1) and her
// current user data (counter 2). Whatever a forger (id 3 or 9) shows, and
// in whichever order the receiver learns of the two ids, Ann keeps her key:
// her next user data, messages and datagrams open for her id.
TEST(Decryption, NoMemberTakesAnothersKey) {
  constexpr uint32_t kAnn = 5;
  constexpr uint32_t kLastCounter = std::numeric_limits<uint32_t>::max();
  enum class Order { kAnnFirst, kListedForgerFirst, kListedAnnFirst };
  struct Case {
    const char* what;
    Order order;
    bool her_very_frame;  // else sealed anew under her salt
  };
  const Case cases[] = {
      {"ann held the key, then a forged frame", Order::kAnnFirst, false},
      {"listed: the forger, then ann", Order::kListedForgerFirst, false},
      {"listed: ann, then the forger", Order::kListedAnnFirst, false},
      {"ann held the key, then her frame as another's", Order::kAnnFirst, true},
      {"listed: her frame as another's, then ann", Order::kListedForgerFirst, true},
      {"listed: ann, then her frame as another's", Order::kListedAnnFirst, true},
  };
  const Bytes audio =
      from_hex("01 05 91 94 01 10 20 30 84 01 ce 00 00 00 05 02 ce 00 00 07 08 04 c4 03 aa bb cc");
  for (const Case& c : cases) {
    for (const uint32_t forger : {3u, 9u}) {
      for (const uint32_t counter : {kLastCounter, 3u}) {
        SCOPED_TRACE(::testing::Message()
                     << c.what << ", forger " << forger << ", counter " << counter);
        std::optional<OwnEncryptor> ann = sender_under(testing::password_key());
        ASSERT_TRUE(seal_user_data(ann, bytes_of("hello")));
        ASSERT_RESULT_OK_AND_ASSIGN(const Bytes ann_frame, seal_user_data(ann, bytes_of("ann")));
        std::optional<OwnEncryptor> under_her_salt =
            own_encryptor_with_salt(*testing::password_key(), ann->salt);
        under_her_salt->counters[index_of(CryptoPurpose::kUserData)] = counter - 1;
        ASSERT_RESULT_OK_AND_ASSIGN(const Bytes forged,
                                    seal_user_data(under_her_salt, bytes_of("mallory")));
        const Bytes& forgers_frame = c.her_very_frame ? ann_frame : forged;

        Decryptor decryptor = new_decryptor(testing::password_key());
        switch (c.order) {
          case Order::kAnnFirst:
            ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, ann_frame, Shown::kLater));
            EXPECT_EQ(
                error_of(open_peer_user_data(decryptor, forger, forgers_frame, Shown::kLater)),
                CryptoError::kReplayed);
            EXPECT_EQ(state_of(decryptor, forger), "none");
            break;
          case Order::kListedForgerFirst:
            ASSERT_TRUE(open_peer_user_data(decryptor, forger, forgers_frame, Shown::kInListing));
            ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, ann_frame, Shown::kInListing));
            break;
          case Order::kListedAnnFirst:
            ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, ann_frame, Shown::kInListing));
            ASSERT_TRUE(open_peer_user_data(decryptor, forger, forgers_frame, Shown::kInListing));
            break;
        }
        ASSERT_RESULT_OK_AND_ASSIGN(const Bytes next, seal_user_data(ann, bytes_of("next")));
        ASSERT_RESULT_OK_AND_ASSIGN(const Bytes next_opened,
                                    open_peer_user_data(decryptor, kAnn, next, Shown::kLater));
        EXPECT_EQ(next_opened, bytes_of("next"));
        ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(ann, bytes_of("hi")));
        ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message_opened,
                                    open_message(decryptor, kAnn, message));
        EXPECT_EQ(message_opened, bytes_of("hi"));
        Bytes sealed, opened;
        ASSERT_TRUE(seal_datagram(ann, audio, sealed));
        ASSERT_TRUE(open_datagram(decryptor, kAnn, sealed, opened));
        EXPECT_EQ(opened, audio);
      }
    }
  }
}

// Ids listed together that present one key each hold their own windows: a
// forger listed first with the last counter takes nothing from Ann, also
// across a password change and back. What the holders accepted of the
// key's messages is written back when they let go, so after the receiver's
// reconnect Ann's earlier message stays refused under her own id, and her
// user data and new messages open.
TEST(Decryption, AContestedKeysWindowsStayWithItsHolders) {
  constexpr uint32_t kAnn = 5, kForger = 3;
  std::optional<OwnEncryptor> ann = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes ann_frame, seal_user_data(ann, bytes_of("ann")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(ann, bytes_of("m1")));
  std::optional<OwnEncryptor> under_her_salt =
      own_encryptor_with_salt(*testing::password_key(), ann->salt);
  under_her_salt->counters.fill(std::numeric_limits<uint32_t>::max() - 1);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes forged, seal_user_data(under_her_salt, bytes_of("m")));

  Decryptor decryptor = new_decryptor(testing::password_key());
  ASSERT_TRUE(open_peer_user_data(decryptor, kForger, forged, Shown::kInListing));
  ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, ann_frame, Shown::kInListing));
  const auto rekey = [&](MasterKey key) {
    rekey_peers(decryptor, std::move(key), [](uint32_t, std::span<const uint8_t>) {});
  };
  rekey(testing::other_key());
  rekey(testing::password_key());
  EXPECT_EQ(state_of(decryptor, kAnn), "keyed");
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes opened, open_message(decryptor, kAnn, message));
  EXPECT_EQ(opened, bytes_of("m1"));
  EXPECT_EQ(error_of(open_message(decryptor, kAnn, message)), CryptoError::kReplayed);

  forget_peers(decryptor);
  ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, ann_frame, Shown::kLater));
  EXPECT_EQ(error_of(open_message(decryptor, kAnn, message)), CryptoError::kReplayed)
      << "a contested key's windows are written back";
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes next, seal_message(ann, bytes_of("m2")));
  EXPECT_TRUE(open_message(decryptor, kAnn, next));
  // Once its holders let go of a contested key, no other id takes it on
  // that connection: their windows were their own.
  forget_peers(decryptor);
  ASSERT_TRUE(open_peer_user_data(decryptor, kForger, forged, Shown::kInListing));
  ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, ann_frame, Shown::kInListing));
  forget_peer(decryptor, kAnn);
  forget_peer(decryptor, kForger);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes newer, seal_user_data(ann, bytes_of("newer")));
  EXPECT_EQ(error_of(open_peer_user_data(decryptor, 9, newer, Shown::kLater)),
            CryptoError::kReplayed);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes back,
                              open_peer_user_data(decryptor, kAnn, newer, Shown::kLater));
  EXPECT_EQ(back, bytes_of("newer")) << "a holder's own id comes back to its windows";

  // A server can list one frame under any number of ids: a key takes a
  // bounded number of holders, and they keep one copy of the frame.
  forget_peers(decryptor);
  for (uint32_t id = 100; id < 100 + kMaxKeyHolders; ++id) {
    ASSERT_TRUE(open_peer_user_data(decryptor, id, newer, Shown::kInListing)) << id;
  }
  const auto frame_of = [&](uint32_t id) {
    return std::get<PeerKeyed>(decryptor.peers.at(id)).last.frame.get();
  };
  EXPECT_EQ(frame_of(100), frame_of(100 + kMaxKeyHolders - 1));
  EXPECT_EQ(error_of(open_peer_user_data(decryptor, kAnn, newer, Shown::kInListing)),
            CryptoError::kReplayed);
}

// An id that held a key, let go of it and comes back (the server said it
// left, or made it plain) opens against its own windows brought up to what
// the key's other holders accepted meanwhile: a message that opened under
// another id does not open under it. A holder that moved on to a newer key
// does not come back to the old one.
TEST(Decryption, AReturningHolderLearnsWhatTheOthersAccepted) {
  constexpr uint32_t kAnn = 5, kCopy = 991;
  std::optional<OwnEncryptor> ann = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes ann_frame, seal_user_data(ann, bytes_of("ann")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes m1, seal_message(ann, bytes_of("m1")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes m2, seal_message(ann, bytes_of("m2")));
  for (const bool made_plain : {false, true}) {
    SCOPED_TRACE(made_plain ? "made plain" : "said to leave");
    Decryptor decryptor = new_decryptor(testing::password_key());
    ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, ann_frame, Shown::kInListing));
    ASSERT_TRUE(open_peer_user_data(decryptor, kCopy, ann_frame, Shown::kInListing));
    ASSERT_TRUE(open_message(decryptor, kAnn, m1));
    if (made_plain) {
      ASSERT_FALSE(open_peer_user_data(decryptor, kAnn, bytes_of("plain"), Shown::kLater));
    } else {
      forget_peer(decryptor, kAnn);
    }
    ASSERT_TRUE(open_message(decryptor, kCopy, m2));
    ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, ann_frame, Shown::kLater));
    EXPECT_EQ(error_of(open_message(decryptor, kAnn, m2)), CryptoError::kReplayed);
    ASSERT_RESULT_OK_AND_ASSIGN(const Bytes m3, seal_message(ann, bytes_of("m3")));
    EXPECT_TRUE(open_message(decryptor, kAnn, m3));

    std::optional<OwnEncryptor> other = sender_under(testing::password_key());
    ASSERT_RESULT_OK_AND_ASSIGN(const Bytes moved, seal_user_data(other, bytes_of("other")));
    forget_peer(decryptor, kAnn);
    ASSERT_TRUE(open_peer_user_data(decryptor, kCopy, moved, Shown::kLater));
    EXPECT_EQ(error_of(open_peer_user_data(decryptor, kCopy, ann_frame, Shown::kLater)),
              CryptoError::kReplayed);
  }
}

// A password change lets go of every key it takes from a peer: after the
// change and back, the key passes on to the id that shows its newer frame
// (the one id that held it had let go), and the first id cannot take it
// back alone nor open what the key's new holder accepted.
TEST(Decryption, APasswordChangeLetsGoOfTheKeysItTakes) {
  constexpr uint32_t kAnn = 5, kNext = 9;
  std::optional<OwnEncryptor> ann = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes first, seal_user_data(ann, bytes_of("first")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes newer, seal_user_data(ann, bytes_of("newer")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(ann, bytes_of("m")));
  std::optional<OwnEncryptor> bob = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes bobs, seal_user_data(bob, bytes_of("bob")));
  const auto rekey = [](Decryptor& decryptor, MasterKey key) {
    rekey_peers(decryptor, std::move(key), [](uint32_t, std::span<const uint8_t>) {});
  };
  Decryptor decryptor = new_decryptor(testing::password_key());
  ASSERT_TRUE(open_peer_user_data(decryptor, kAnn, first, Shown::kLater));
  rekey(decryptor, nullptr);
  (void)open_peer_user_data(decryptor, kAnn, bobs, Shown::kLater);
  (void)open_peer_user_data(decryptor, kNext, newer, Shown::kLater);
  rekey(decryptor, testing::password_key());
  EXPECT_EQ(state_of(decryptor, kNext), "keyed");
  ASSERT_TRUE(open_message(decryptor, kNext, message));
  EXPECT_EQ(error_of(open_peer_user_data(decryptor, kAnn, first, Shown::kLater)),
            CryptoError::kReplayed);
  EXPECT_EQ(error_of(open_message(decryptor, kAnn, message)), CryptoError::kAuthenticationFailed)
      << "its id holds the other key it showed";
}

// The replay table lets go of keys at its capacity; the frames of a key it
// let go of stay refused instead of meeting fresh windows.
TEST(Decryption, AKeyTheTableLetGoOfStaysRefused) {
  std::optional<OwnEncryptor> gone = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes first, seal_user_data(gone, bytes_of("first")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(gone, bytes_of("once")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes later, seal_user_data(gone, bytes_of("later")));
  Decryptor decryptor = new_decryptor(testing::password_key());
  decryptor.replay = ReplayTable(2);
  ASSERT_TRUE(open_peer_user_data(decryptor, 1, first, Shown::kLater));
  ASSERT_TRUE(open_message(decryptor, 1, message));
  forget_peer(decryptor, 1);
  join_with_a_new_key(decryptor, 2);
  join_with_a_new_key(decryptor, 3);
  for (const Bytes* frame : {&first, &later}) {
    EXPECT_EQ(error_of(open_peer_user_data(decryptor, 1, *frame, Shown::kLater)),
              CryptoError::kReplayed);
    EXPECT_EQ(state_of(decryptor, 1), "none");
  }
  EXPECT_EQ(error_of(open_message(decryptor, 1, message)), CryptoError::kMissingPeerKey);
}

// A peer that leaves hands its key back to the table, also when the table
// is full and had let go of the key while the peer held it: the key's
// windows come back with it, so its old frames stay refused and its new
// ones open.
TEST(Decryption, APeerThatLeavesHandsItsKeyBackToAFullTable) {
  Decryptor decryptor = new_decryptor(testing::password_key());
  decryptor.replay = ReplayTable(2);
  join_with_a_new_key(decryptor, 2);
  join_with_a_new_key(decryptor, 3);
  std::optional<OwnEncryptor> member = sender_under(testing::password_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes first, seal_user_data(member, bytes_of("first")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(member, bytes_of("once")));
  ASSERT_TRUE(open_peer_user_data(decryptor, 1, first, Shown::kLater));
  ASSERT_TRUE(open_message(decryptor, 1, message));
  join_with_a_new_key(decryptor, 4);
  join_with_a_new_key(decryptor, 5);
  forget_peer(decryptor, 1);
  ASSERT_EQ(decryptor.replay.size(), 2u);

  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes back, seal_user_data(member, bytes_of("back")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes back_opened,
                              open_peer_user_data(decryptor, 1, back, Shown::kLater));
  EXPECT_EQ(back_opened, bytes_of("back"));
  EXPECT_EQ(error_of(open_message(decryptor, 1, message)), CryptoError::kReplayed);
  EXPECT_EQ(error_of(open_peer_user_data(decryptor, 1, first, Shown::kLater)),
            CryptoError::kReplayed);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes fresh, seal_message(member, bytes_of("new")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes fresh_opened, open_message(decryptor, 1, fresh));
  EXPECT_EQ(fresh_opened, bytes_of("new"));
}

// Frames that do not open are kept for a password change only within the
// budget of stored frames: past it a peer is still seen as mismatched, and
// a peer that goes or changes gives its share back.
TEST(Decryption, StoredFramesOfMismatchedPeersKeepToTheirBudget) {
  std::optional<OwnEncryptor> stranger = sender_under(testing::other_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes frame, seal_user_data(stranger, Bytes(1000, 'x')));
  const size_t share = frame.size() + kSaltSize;
  Decryptor decryptor = new_decryptor(testing::password_key());
  decryptor.stored_frames = ByteBudget(3 * share);
  for (uint32_t peer = 1; peer <= 10; ++peer) {
    EXPECT_EQ(error_of(open_peer_user_data(decryptor, peer, frame, Shown::kLater)),
              CryptoError::kAuthenticationFailed);
    EXPECT_EQ(state_of(decryptor, peer), "mismatch");
  }
  EXPECT_EQ(decryptor.stored_frames.used(), 3 * share);
  forget_peer(decryptor, 1);
  ASSERT_FALSE(open_peer_user_data(decryptor, 2, bytes_of("plain"), Shown::kLater));
  EXPECT_EQ(decryptor.stored_frames.used(), share);

  std::vector<uint32_t> published;
  rekey_peers(decryptor, testing::other_key(),
              [&](uint32_t peer, std::span<const uint8_t>) { published.push_back(peer); });
  EXPECT_EQ(published, std::vector<uint32_t>{3}) << "only the kept frame can open";
  EXPECT_EQ(state_of(decryptor, 4), "mismatch");
  EXPECT_EQ(decryptor.stored_frames.used(), 0u);
}

}  // namespace
}  // namespace oru::crypto
