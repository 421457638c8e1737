/*
 * Tests the cipher room filter between bindings built from the same or different fixed keys: Ann's
 * filter seals and Bob's opens, and each test checks what opens, what a peer's status becomes, and
 * what is logged or counted. Further cases cover the room events that forget peers or start a
 * fresh own key, the PeerChanged event that republishes a peer's user data as one msgpack value or
 * else its bytes, and the registry that delivers such events to a registered room's channel.
 */
#include "oru/src/crypto/room_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "oru/src/crypto/binding_registry.h"
#include "oru/src/crypto/testing/crypto_fixture.h"
#include "varn/base/src/log.h"
#include "varn/base/src/testing/capture_sink.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"
#include "varn/common/src/testing/hex.h"

namespace oru::crypto {
namespace {

using testing::Bytes;
using testing::bytes_of;
using varn::client::PeerNews;
using varn::testing::error_of;

// Ann's peer id on the receiving side; the filters themselves are never told their own id here.
constexpr uint32_t kAnn = 1;

SharedBinding bound(const MasterKey& key) {
  // On failure the test is marked failed but goes on with a default-constructed binding, so the
  // other expectations still run.
  auto made = make_crypto_binding(key, next_binding_id(), BindingHooks{});
  if (!made) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(made);
    return std::make_shared<LockedBinding>(CryptoBinding());
  }
  return std::make_shared<LockedBinding>(std::move(*made));
}

PeerCryptoStatus status_of(const SharedBinding& binding, uint32_t peer) {
  std::lock_guard lock(binding->mutex);
  return peer_crypto_status(binding->binding.decryptor, peer);
}

TEST(CipherRoomFilter, SamePasswordSealsAndOpensUserDataAndMessagesOnce) {
  auto ann = bound(testing::password_key());
  auto bob = bound(testing::password_key());
  CipherRoomFilter ann_filter(ann);
  CipherRoomFilter bob_filter(bob);

  // No own user data still publishes the key salt.
  auto user_data = ann_filter.outgoing_user_data({});
  ASSERT_TRUE(user_data);
  EXPECT_FALSE(user_data->empty());
  // Ann's empty user data opens to empty bytes, yet Bob now holds her key; the status check that
  // follows shows it.
  EXPECT_EQ(bob_filter.incoming_user_data(kAnn, *user_data, PeerNews::kLaterJoin), Bytes{});
  EXPECT_EQ(status_of(bob, kAnn), PeerCryptoStatus::kEncrypted);

  auto message = ann_filter.outgoing_message(bytes_of("secret"));
  ASSERT_TRUE(message);
  const Bytes plain = bytes_of("secret");
  // The plaintext must not appear anywhere inside the sealed frame; std::search returns end() when
  // it is absent.
  EXPECT_EQ(std::search(message->begin(), message->end(), plain.begin(), plain.end()),
            message->end())
      << "the message leaves in clear";
  EXPECT_EQ(bob_filter.incoming_message(kAnn, *message), bytes_of("secret"));
  // The second open of the same frame must fail, because the key's replay state has already
  // accepted it.
  EXPECT_EQ(bob_filter.incoming_message(kAnn, *message), std::nullopt) << "a replay opens";
}

TEST(CipherRoomFilter, WithoutPasswordOwnDataLeavesUnchanged) {
  CipherRoomFilter filter(bound(nullptr));
  EXPECT_EQ(filter.outgoing_user_data(bytes_of("ud")), bytes_of("ud"));
  EXPECT_EQ(filter.outgoing_message(bytes_of("msg")), bytes_of("msg"));
}

TEST(CipherRoomFilter, MessageThatCannotBeSealedIsRefusedNotSentInClear) {
  auto ann = bound(testing::password_key());
  // Setting the message purpose's counter to its maximum leaves no counter for another message, so
  // the seal must fail rather than fall back to clear text.
  ann->binding.own_encryptor->counters[index_of(CryptoPurpose::kMessage)] = UINT32_MAX;
  CipherRoomFilter filter(ann);
  EXPECT_EQ(filter.outgoing_message(bytes_of("secret")), std::nullopt);
  // Other purposes keep their own counters.
  EXPECT_TRUE(filter.outgoing_user_data({}));
}

TEST(CipherRoomFilter, PeerStatusFollowsWhatItsUserDataShows) {
  struct Case {
    const char* what;
    MasterKey sender;
    MasterKey receiver;
    PeerCryptoStatus expected;
  };
  const Case cases[] = {
      {"same password", testing::password_key(), testing::password_key(),
       PeerCryptoStatus::kEncrypted},
      {"other password", testing::other_key(), testing::password_key(),
       PeerCryptoStatus::kPasswordMismatch},
      {"plain into a keyed room", nullptr, testing::password_key(),
       PeerCryptoStatus::kPasswordMismatch},
      {"sealed into a room without password", testing::password_key(), nullptr,
       PeerCryptoStatus::kPasswordMismatch},
      {"neither has a password", nullptr, nullptr, PeerCryptoStatus::kUnencrypted},
  };
  // Each case builds fresh bindings, so no status carries over between cases.
  for (const auto& c : cases) {
    CipherRoomFilter sender(bound(c.sender));
    auto receiver = bound(c.receiver);
    CipherRoomFilter receiving(receiver);
    // Before any user data, every peer reads as unknown, whatever the keys are.
    EXPECT_EQ(status_of(receiver, kAnn), PeerCryptoStatus::kUnknown) << c.what;
    (void)receiving.incoming_user_data(kAnn, *sender.outgoing_user_data(bytes_of("\x81")),
                                       PeerNews::kLaterJoin);
    EXPECT_EQ(status_of(receiver, kAnn), c.expected) << c.what;
  }
}

// A flood of clear text costs a warning line a second, not one per item.
TEST(CipherRoomFilter, ClearTextDroppedUnderAPasswordIsWarnedOfAtMostOnceASecond) {
  auto sink = std::make_shared<varn::testing::CaptureSink>();
  varn::log::set_sink(sink, varn::log::Level::kWarn);
  auto receiver = bound(testing::password_key());
  CipherRoomFilter receiving(receiver);
  // Large enough that one warning per item would break the bound checked below.
  constexpr int kFlood = 10'000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    EXPECT_EQ(receiving.incoming_user_data(kAnn, bytes_of("plain"), PeerNews::kLaterJoin),
              std::nullopt);
    EXPECT_EQ(receiving.incoming_message(kAnn, bytes_of("plain")), std::nullopt);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  varn::log::set_sink(nullptr, varn::log::Level::kWarn);

  // The bound allows one line for each started second plus one; for example, a 1.3 s loop gives
  // ceil 2, so at most 3 lines per kind.
  const size_t per_kind_at_most = 1 + std::chrono::ceil<std::chrono::seconds>(elapsed).count();
  size_t user_data = 0, messages = 0;
  for (const auto& record : sink->records()) {
    if (record.event != "cipher.cleartext_dropped") continue;
    ASSERT_FALSE(record.fields.empty());
    EXPECT_EQ(record.fields[0].first, "what");
    (record.fields[0].second == "peer user data" ? user_data : messages) += 1;
  }
  EXPECT_LE(user_data, per_kind_at_most);
  EXPECT_LE(messages, per_kind_at_most);
  // Even though every item was dropped, the plain user data still marked Ann as a password
  // mismatch.
  EXPECT_EQ(status_of(receiver, kAnn), PeerCryptoStatus::kPasswordMismatch);
}

TEST(CipherRoomEvents, PeerLeftForgetsThatPeerAndTheConnectionsEndForgetsAll) {
  struct Case {
    const char* what;
    std::function<void(const SharedBinding&)> event;
    bool ann_known;
    bool bob_known;
  };
  // Peer 1 leaving forgets only Ann; an unknown id 9 changes nothing; a connection's end forgets
  // both; a connection's start forgets no one.
  const Case cases[] = {
      {"peer 1 left", [](const SharedBinding& b) { cipher_peer_left(*b, 1); }, false, true},
      {"peer 9 left", [](const SharedBinding& b) { cipher_peer_left(*b, 9); }, true, true},
      {"connection ended", [](const SharedBinding& b) { CipherRoomFilter(b).connection_ended(); },
       false, false},
      {"connection begins", [](const SharedBinding& b) { CipherRoomFilter(b).connection_begins(); },
       true, true},
  };
  for (const auto& c : cases) {
    auto receiver = bound(testing::password_key());
    CipherRoomFilter receiving(receiver);
    CipherRoomFilter ann(bound(testing::password_key()));
    CipherRoomFilter bob(bound(testing::password_key()));
    ASSERT_TRUE(receiving.incoming_user_data(1, *ann.outgoing_user_data({}), PeerNews::kLaterJoin));
    ASSERT_TRUE(receiving.incoming_user_data(2, *bob.outgoing_user_data({}), PeerNews::kLaterJoin));
    // Sealed before the event, so opening it afterwards shows whether Ann's key is still known.
    auto message = ann.outgoing_message(bytes_of("hi"));

    c.event(receiver);

    EXPECT_EQ(status_of(receiver, 1) != PeerCryptoStatus::kUnknown, c.ann_known) << c.what;
    EXPECT_EQ(status_of(receiver, 2) != PeerCryptoStatus::kUnknown, c.bob_known) << c.what;
    // A forgotten peer's sealed data is dropped until its user data comes again.
    EXPECT_EQ(receiving.incoming_message(1, *message).has_value(), c.ann_known) << c.what;
  }
}

// The salt a user-data frame publishes: after the marker, 0x93 and 0xc4 0x20.
Bytes salt_of(const Bytes& frame) {
  // Reads kSaltSize bytes at the fixed offset 11, so this holds only while the frame layout puts
  // the salt there.
  return Bytes(frame.begin() + 11, frame.begin() + 11 + kSaltSize);
}

// Each connection's hello goes under a fresh key (once the key in use has
// sealed anything), so a member that rejoins under a new id while its old id
// is still listed is heard under the new one: its key is new to everyone.
// Only the hello: a ChangeSelf on the connection keeps the hello's key.
TEST(CipherRoomEvents, EachConnectionsHelloGoesUnderAFreshKey) {
  struct Case {
    const char* what;
    void (CipherRoomFilter::*step)();
    bool fresh;
  };
  const Case cases[] = {{"connection begins", &CipherRoomFilter::connection_begins, true},
                        {"connection ended", &CipherRoomFilter::connection_ended, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ann = bound(testing::password_key());
    CipherRoomFilter ann_filter(ann);
    auto bob = bound(testing::password_key());
    CipherRoomFilter bob_filter(bob);
    // Taken before any step: the first hello must reuse this salt in both cases, because the key
    // has sealed nothing yet.
    const Bytes unused_salt(ann->binding.own_encryptor->salt.begin(),
                            ann->binding.own_encryptor->salt.end());
    (ann_filter.*c.step)();
    auto hello = ann_filter.outgoing_user_data({});
    ASSERT_TRUE(hello);
    EXPECT_EQ(salt_of(*hello), unused_salt) << "a key that sealed nothing serves";
    ASSERT_TRUE(bob_filter.incoming_user_data(kAnn, *hello, PeerNews::kLaterJoin));

    (ann_filter.*c.step)();
    auto next = ann_filter.outgoing_user_data({});
    ASSERT_TRUE(next);
    EXPECT_EQ(salt_of(*next) != salt_of(*hello), c.fresh);
    auto change = ann_filter.outgoing_user_data(bytes_of("later"));
    ASSERT_TRUE(change);
    EXPECT_EQ(salt_of(*change), salt_of(*next)) << "a ChangeSelf keeps the connection's key";
    // The hello and the change were just sent, so no own user data is due.
    EXPECT_FALSE(ann_filter.own_user_data_due());
    if (!c.fresh) continue;
    // Ann's old id is still listed at Bob when her new one joins.
    constexpr uint32_t kAnnAgain = 2;
    ASSERT_TRUE(bob_filter.incoming_user_data(kAnnAgain, *next, PeerNews::kLaterJoin));
    auto message = ann_filter.outgoing_message(bytes_of("back"));
    EXPECT_EQ(bob_filter.incoming_message(kAnnAgain, *message), bytes_of("back"));
    EXPECT_EQ(status_of(bob, kAnn), PeerCryptoStatus::kEncrypted);
  }
}

// Sealed datagrams and messages that no key opens for their sender are
// counted; clear and malformed ones are not (they are no frame of a key).
TEST(CipherRoomEvents, WhatNoKeyOpensForItsSenderIsCounted) {
  auto ann = bound(testing::password_key());
  CipherRoomFilter ann_filter(ann);
  auto bob = bound(testing::password_key());
  CipherRoomFilter bob_filter(bob);
  auto message = ann_filter.outgoing_message(bytes_of("hi"));
  // Opaque payload: only its role as plaintext for encrypt_datagram matters to the counts.
  const Bytes audio = varn::testing::from_hex(
      "00 01 01 91 94 01 10 20 30 84 01 ce 00 00 00 05 02 ce 00 00 07 08 04 c4 03 aa bb cc");
  Bytes datagram;
  {
    std::lock_guard lock(ann->mutex);
    ASSERT_RESULT_OK_AND_ASSIGN(datagram, encrypt_datagram(ann->binding, audio));
  }
  const auto counts = [&] {
    return std::pair(bob->unopened_datagrams.load(), bob->unopened_messages.load());
  };
  // Bob has no key for Ann yet, so both the datagram and the message fail as unopened and each
  // count goes to 1.
  EXPECT_FALSE(open_room_datagram(*bob, kAnn, datagram)) << "no key yet";
  EXPECT_FALSE(bob_filter.incoming_message(kAnn, *message));
  EXPECT_EQ(counts(), std::pair(uint64_t{1}, uint64_t{1}));
  ASSERT_TRUE(bob_filter.incoming_user_data(kAnn, *ann_filter.outgoing_user_data({}),
                                            PeerNews::kLaterJoin));
  EXPECT_TRUE(open_room_datagram(*bob, kAnn, datagram));
  EXPECT_TRUE(bob_filter.incoming_message(kAnn, *message));
  // The replayed datagram and the forged message (last byte flipped, so it does not authenticate)
  // bring both counts to 2.
  EXPECT_FALSE(open_room_datagram(*bob, kAnn, datagram)) << "a replay";
  Bytes forged = *message;
  forged.back() ^= 1;
  EXPECT_FALSE(bob_filter.incoming_message(kAnn, forged));
  EXPECT_EQ(counts(), std::pair(uint64_t{2}, uint64_t{2}));
  // Clear text lacks the sealed mark and the malformed datagram's error is none of the unopened
  // kinds, so neither count moves.
  EXPECT_FALSE(bob_filter.incoming_message(kAnn, bytes_of("clear")));
  EXPECT_FALSE(open_room_datagram(*bob, kAnn, Bytes{0x00, 0x01, 0xc1}));
  EXPECT_EQ(counts(), std::pair(uint64_t{2}, uint64_t{2}));
}

// The republished event as the JSON text the program's dict stands for
// (maps in their stored order; the program's dict sorts them).
std::string event_json(const std::vector<uint8_t>& event) {
  size_t consumed = 0;
  auto value = varn::msgpack::read_msgpack_value(event, &consumed);
  std::string text;
  // Trailing bytes after one value also give "no event", so any extra output from
  // peer_changed_event fails the comparison.
  if (!value || consumed != event.size() || !varn::msgpack::write_value_json(*value, text)) {
    return "no event";
  }
  return text;
}

TEST(PeerChangedEvent, UserDataAsOneValueWithAJsonFormElseTheBytes) {
  struct Case {
    const char* what;
    Bytes packed;
    const char* user_data;  // as JSON
  };
  // Worked cases: 0x82 opens a map of two pairs, "name"→"a" and 1→true, and the integer key
  // becomes "1". A binary key, a float key, two top-level values, or a truncated array (0x92
  // announces two elements, one follows) cannot form one JSON value, so the raw bytes appear as
  // numbers. Empty user data gives [].
  const Case cases[] = {
      {"a map",
       {0x82, 0xA4, 'n', 'a', 'm', 'e', 0xA1, 'a', 0x01, 0xC3},
       R"({"name":"a","1":true})"},
      {"nested values", {0x92, 0xC0, 0x91, 0xFF}, "[null,[-1]]"},
      {"binary as bytes", {0xC4, 0x02, 0x05, 0x06}, "[5,6]"},
      {"extension as type and bytes", {0xD4, 0x07, 0x09}, "[7,[9]]"},
      {"empty user data", {}, "[]"},
      {"two values", {0x01, 0x02}, "[1,2]"},
      {"a binary key", {0x81, 0xC4, 0x01, 0x00, 0x01}, "[129,196,1,0,1]"},
      {"a NaN key", {0x81, 0xCA, 0x7F, 0xC0, 0x00, 0x00, 0x01}, "[129,202,127,192,0,0,1]"},
      {"truncated", {0x92, 0x01}, "[146,1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_json(peer_changed_event(7, c.packed)),
              std::string(R"({"PeerChanged":{"peer_id":7,"user_data":)") + c.user_data + "}}")
        << c.what;
  }
}

// User data stays structured as deep as the event has room for: its value
// sits at level 3 of the event's 1024.
TEST(PeerChangedEvent, UserDataNestedAsDeepAsTheEventAllows) {
  // 0x91 is a one-element array, so 1021 of them wrap the integer 1 (0x01) in 1021 brackets.
  Bytes packed(1021, 0x91);  // arrays; the integer inside is level 1022
  packed.push_back(0x01);
  const std::string prefix = R"({"PeerChanged":{"peer_id":1,"user_data":)";
  EXPECT_EQ(event_json(peer_changed_event(1, packed)),
            prefix + std::string(1021, '[') + "1" + std::string(1021, ']') + "}}");
  // One more level exceeds the depth, so the whole user data falls back to its bytes: 0x91 prints
  // as 145, and the 9 compared characters are "[145,145,".
  packed.insert(packed.begin(), 0x91);
  EXPECT_EQ(event_json(peer_changed_event(1, packed)).substr(0, prefix.size() + 9),
            prefix + "[145,145,");
}

TEST(BindingRegistry, PublishesOnTheRegisteredRoomWhileItsLinkLives) {
  const uint64_t id = next_binding_id();
  auto [sender, receiver] = varn::runtime::make_channel<varn::client::QueuedEvent>();
  auto events =
      std::make_shared<varn::runtime::Sender<varn::client::QueuedEvent>>(std::move(sender));
  auto link = std::make_shared<RoomLink>(RoomLink{{}, events});
  register_cipher_binding(id, link);
  publish_peer_changed(id, 7, bytes_of("\x81\xA1k\x01"));
  // An id with no registration must publish nothing; the single try_receive below confirms it.
  publish_peer_changed(id + 1000, 7, bytes_of("\x01"));  // no such room: nothing
  unregister_cipher_binding(id);
  // After unregistering, publishing to the same id sends nothing, so the queue holds only the
  // first event.
  publish_peer_changed(id, 8, bytes_of("\x01"));

  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(event_json(first->event), R"({"PeerChanged":{"peer_id":7,"user_data":{"k":1}}})");
  EXPECT_FALSE(receiver.try_receive());
  EXPECT_EQ(lookup_cipher_binding(id), nullptr);

  // Once the room's sink lets go of its sender, the texts end even while
  // the link is registered.
  register_cipher_binding(id, link);
  // Dropping the last Sender ends the channel, so the receiver reports kEnded instead of empty.
  events.reset();
  publish_peer_changed(id, 9, bytes_of("\x01"));
  EXPECT_EQ(error_of(receiver.try_receive()), varn::runtime::TryReceiveError::kEnded);
  unregister_cipher_binding(id);
}

}  // namespace
}  // namespace oru::crypto
