/*
 * Tests datagram sealing and opening through the binding's encrypt_datagram and decrypt_datagram.
 * They use a sender and a receiver that has opened the sender's user data. Cases cover a known
 * answer from an independent implementation, kinds that pass clear, which headers can be sealed,
 * and how opening sorts bodies into sealed and unsealed. They also cover authentication of every
 * byte after the varint, varint prefixes of each length, and replay refusal. That refusal follows
 * the sender's key even when the peer is forgotten and met again.
 */
#include "oru/src/crypto/datagram_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "oru/src/crypto/binding.h"
#include "oru/src/crypto/testing/crypto_fixture.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/datagram/media_datagram.h"
#include "varn/common/src/datagram/testing/room_datagram_cases.h"
#include "varn/common/src/testing/hex.h"

namespace oru::crypto {
namespace {

using testing::Bytes;
using varn::testing::error_of;
using varn::testing::from_hex;
using varn::testing::to_hex;

// The peer id under which the receiver files the sender's key; opening with any other id finds no
// key.
constexpr uint32_t kSender = 7;

// An audio datagram: varint 0, kind 1, peer 7, one position [1, 16, 32, 48],
// then the audio body map (sequence 5, time point 1800, payload aa bb cc).
const char* const kAudioDatagram =
    "00 01 07 91 94 01 10 20 30 84 01 ce 00 00 00 05 02 ce 00 00 "
    "07 08 04 c4 03 aa bb cc";

// Moved out of sides(); both bindings are default-constructed when setup fails.
struct Sides {
  CryptoBinding sender;
  CryptoBinding receiver;
};

// A sender under "password" and a receiver under `receiver_key` that has
// opened the sender's user data (as peer kSender).
Sides sides(const MasterKey& receiver_key = testing::password_key()) {
  // The sender always uses the password key; only the receiver's key varies, so a wrong-password
  // receiver can be built.
  auto sender = make_crypto_binding(testing::password_key(), 1, {});
  auto receiver = make_crypto_binding(receiver_key, 2, {});
  if (!sender || !receiver) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(sender)
                  << varn::testing::error_text_of(receiver);
    // gtest's ASSERT macros need a void function, so setup failures are recorded with ADD_FAILURE
    // and the caller's own checks then fail.
    return Sides();
  }
  auto user_data = seal_own_user_data(*sender, testing::bytes_of("hello"));
  if (!user_data) {
    ADD_FAILURE() << "error: " << varn::testing::error_text_of(user_data);
    return Sides();
  }
  (void)open_peer_user_data(receiver->decryptor, kSender, *user_data, Shown::kLater);
  return Sides{std::move(*sender), std::move(*receiver)};
}

// Expected bytes sealed by Python's cryptography from the byte layouts
// (testing/crypto_oracle.py): password "password", salt 00..1f, counter 5.
TEST(DatagramCipher, AudioDatagramKnownAnswer) {
  auto binding = make_crypto_binding(testing::password_key(), 1, {});
  ASSERT_TRUE(binding);
  // Swaps in an encryptor whose salt and counter are fixed, so the sealed bytes are deterministic
  // and can match the oracle's.
  binding->own_encryptor = testing::fixed_encryptor(CryptoPurpose::kDatagram, 5);
  const Bytes datagram = from_hex(kAudioDatagram);
  auto sealed = encrypt_datagram(*binding, datagram);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(*sealed, ""),
            "000107919401102030810693ce4b41564f05c423888f4e1a179ca703dc11f7d88ef0d900e40a834408b2"
            "3ae42624f95b02d0d9f49ffa1d");
  // 3 + 5 + 1 + 2 + 16 bytes more for a 19-byte body and counter 5.
  EXPECT_EQ(sealed->size(), datagram.size() + 27);
}

TEST(DatagramCipher, PositionAndSocketDatagramsPassUnchanged) {
  Sides s = sides();
  // The third case has bytes past its positions that look like a sealed body, yet kind 0 is still
  // copied clear both ways.
  const char* const clear[] = {
      "00 00 07 91 93 01 10 20",              // positions only
      "00 02 cd 01 00 00 01 aa bb cc",        // socket data
      "00 00 07 91 93 01 10 20 81 06 93 ce",  // positions with trailing bytes: still clear
  };
  for (const char* hex : clear) {
    const Bytes datagram = from_hex(hex);
    auto sealed = encrypt_datagram(s.sender, datagram);
    ASSERT_TRUE(sealed) << hex;
    EXPECT_EQ(*sealed, datagram) << hex;
    auto opened = decrypt_datagram(s.receiver, kSender, datagram);
    ASSERT_TRUE(opened) << hex;
    EXPECT_EQ(*opened, datagram) << hex;
  }
  // Kinds that pass clear never take a counter, so after three such datagrams the datagram counter
  // is still 0.
  EXPECT_EQ(s.sender.own_encryptor->counters[index_of(CryptoPurpose::kDatagram)], 0u);
}

TEST(DatagramCipher, SealingNeedsAReadableHeader) {
  Sides s = sides();
  struct Case {
    const char* what;
    const char* datagram;
    bool seals;
  };
  // The leading byte is the varint. "40" has 01 as its top two bits, announcing a two-byte varint
  // with only one byte present. "a1 61 81 01 02" is a one-character string and a one-entry map,
  // accepted as kind 1's two values. "d0 07" is 7 as an int8, which is accepted because it is not
  // negative. cf 80 00.. is 2^63, above int64's maximum and refused.
  const Case cases[] = {
      {"empty", "", false},
      {"shorter than its varint", "40", false},
      {"nothing after the varint", "00", false},
      {"kind 0x80", "00 80 07 90", false},
      {"kind 1, header string past the end", "00 01 07 a5 61", false},
      {"kind 1, one header value", "00 01 07", false},
      {"kind 1, reserved marker", "00 01 07 c1", false},
      {"kind 1, any two values", "00 01 a1 61 81 01 02 ff", true},
      {"kind 1, empty body", "00 01 07 90", true},
      {"kind 3, media header", "00 03 07 92 94 01 d0 ff 02 03 90 aa", true},
      {"kind 3, peer id in a signed form", "00 03 d0 07 90 aa", true},
      {"kind 3, negative peer id", "00 03 ff 90 aa", false},
      {"kind 3, no position array", "00 03 07 a1 61", false},
      {"kind 3, entry of five members", "00 03 07 91 95 01 02 03 04 05", false},
      {"kind 3, entry member not an integer", "00 03 07 91 92 01 c0", false},
      {"kind 3, member of 2^63", "00 03 07 91 91 cf 80 00 00 00 00 00 00 00", false},
      {"kind 3, member of 2^63 - 1", "00 03 07 91 91 cf 7f ff ff ff ff ff ff ff", true},
      {"kind 127, entries cut short", "00 7f 07 92 91 01", false},
  };
  // Whatever kind 1's header held, opening must give back the input byte for byte.
  for (const auto& c : cases) {
    auto sealed = encrypt_datagram(s.sender, from_hex(c.datagram));
    EXPECT_EQ(sealed.has_value(), c.seals) << c.what;
    if (!sealed) {
      EXPECT_EQ(sealed.error(), CryptoError::kInvalidFormat) << c.what;
    } else {
      auto opened = decrypt_datagram(s.receiver, kSender, *sealed);
      ASSERT_TRUE(opened) << c.what << ": " << to_string(opened.error());
      EXPECT_EQ(*opened, from_hex(c.datagram)) << c.what;
    }
  }
}

TEST(DatagramCipher, OpeningRules) {
  Sides s = sides();
  // A binding with no master key: unsealed bodies pass, and no peer is ever keyed, so a sealed
  // body finds no peer key.
  ASSERT_RESULT_OK_AND_ASSIGN(CryptoBinding no_password, make_crypto_binding(nullptr, 3, {}));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed,
                              encrypt_datagram(s.sender, from_hex(kAudioDatagram)));
  const std::string audio = kAudioDatagram;
  // Header "07 90" is peer 7 with an empty position array; the hex given is the body alone.
  const auto body = [](const char* hex) { return from_hex(std::string("00 01 07 90 ") + hex); };
  struct Case {
    const char* what;
    CryptoBinding* receiver;
    uint32_t sender;
    Bytes datagram;
    std::optional<CryptoError> error;  // none: opens unchanged
  };
  // "map 16 of one" (de 00 01) and "array 16 of three" reach the marker check through wider
  // headers. They are taken as sealed and fail only at the tag. "key 6 as uint 8" (cc 06) fails
  // the one-byte key test and counts as unsealed. A nil counter (c0) after a valid marker is
  // sealed but unreadable, so it is kInvalidFormat.
  Case cases[] = {
      {"kind 0x80", &s.receiver, kSender, from_hex("00 80"), CryptoError::kInvalidFormat},
      {"header string past the end", &s.receiver, kSender, from_hex("00 01 07 a5 61"),
       CryptoError::kInvalidFormat},
      {"header string past the end, no password", &no_password, kSender, from_hex("00 01 07 a5 61"),
       CryptoError::kInvalidFormat},
      {"unsealed audio", &s.receiver, kSender, from_hex(kAudioDatagram),
       CryptoError::kUnencryptedInEncryptedRoom},
      {"unsealed audio, no password", &no_password, kSender, from_hex(kAudioDatagram), {}},
      {"sealed audio, no password", &no_password, kSender, sealed, CryptoError::kMissingPeerKey},
      {"sealed audio from an unknown peer", &s.receiver, kSender + 1, sealed,
       CryptoError::kMissingPeerKey},
      // Which bodies count as sealed: those that fail the tag were taken
      // as sealed, those reported unencrypted were not.
      {"key 6 as uint 8", &s.receiver, kSender, body("81 cc 06 93 ce 4b 41 56 4f 01 c4 10"),
       CryptoError::kUnencryptedInEncryptedRoom},
      {"key 6 as uint 8, no password",
       &no_password,
       kSender,
       body("81 cc 06 93 ce 4b 41 56 4f 01 c4 10"),
       {}},
      {"map of two", &s.receiver, kSender, body("82 06 93 ce 4b 41 56 4f"),
       CryptoError::kUnencryptedInEncryptedRoom},
      {"array of two", &s.receiver, kSender, body("81 06 92 ce 4b 41 56 4f"),
       CryptoError::kUnencryptedInEncryptedRoom},
      {"another marker", &s.receiver, kSender, body("81 06 93 ce 4b 41 56 50"),
       CryptoError::kUnencryptedInEncryptedRoom},
      {"body ends early", &s.receiver, kSender, body("81 06"),
       CryptoError::kUnencryptedInEncryptedRoom},
      {"map 16 of one", &s.receiver, kSender,
       body("de 00 01 06 93 ce 4b 41 56 4f 01 c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00"),
       CryptoError::kAuthenticationFailed},
      {"array 16 of three, marker as uint 64", &s.receiver, kSender,
       body("81 06 dc 00 03 cf 00 00 00 00 4b 41 56 4f 01 c4 10 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00"),
       CryptoError::kAuthenticationFailed},
      {"sealed, counter not an integer", &s.receiver, kSender, body("81 06 93 ce 4b 41 56 4f c0"),
       CryptoError::kInvalidFormat},
  };
  // A case with no error must open to its exact input.
  for (auto& c : cases) {
    auto opened = decrypt_datagram(*c.receiver, c.sender, c.datagram);
    if (c.error) {
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(opened) << c.what << ": " << to_string(opened.error());
      EXPECT_EQ(*opened, c.datagram) << c.what;
    }
  }
}

// Everything from the kind byte to the tag is authenticated; the varint
// before it is the transport's and is not.
TEST(DatagramCipher, EveryByteAfterTheVarintIsAuthenticated) {
  Sides s = sides();
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed,
                              encrypt_datagram(s.sender, from_hex(kAudioDatagram)));
  // Kinds 0 and 2 are never sealed, so a sealed datagram turned into one
  // passes the cipher, but not the media datagram reader.
  for (uint8_t kind = 0; kind < 0x80; ++kind) {
    // Kind 1 is the real kind; every other value replaces it in the sealed copy.
    if (kind == 1) continue;
    Bytes altered = sealed;
    altered[1] = kind;
    auto opened = decrypt_datagram(s.receiver, kSender, altered);
    if (kind == 0 || kind == 2) {
      ASSERT_TRUE(opened) << int{kind};
      // The opened copy still carries the sealed body, which the media reader refuses; subspan(1)
      // skips the varint.
      EXPECT_FALSE(varn::decode_media_datagram(std::span(*opened).subspan(1))) << int{kind};
    } else {
      EXPECT_FALSE(opened) << "kind " << int{kind};
    }
  }
  // Index 0 is the varint and index 1 was covered above. Flipping the low bit of any later byte
  // must make opening fail, through the header, the sealed-body test, the counter or the tag.
  for (size_t i = 2; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x01;
    EXPECT_FALSE(decrypt_datagram(s.receiver, kSender, altered)) << "byte " << i;
  }
  Bytes other_varint = sealed;
  // 0x3f has 00 as its top two bits, so it is still a one-byte varint; the datagram keeps its
  // length and opens with the new varint.
  other_varint[0] = 0x3f;
  auto opened = decrypt_datagram(s.receiver, kSender, other_varint);
  ASSERT_TRUE(opened);
  Bytes expected = from_hex(kAudioDatagram);
  expected[0] = 0x3f;
  EXPECT_EQ(*opened, expected);
}

// A prefix of any length is copied clear on both sides; a datagram cut
// inside its prefix is refused by both.
TEST(DatagramCipher, EveryPrefixLengthPassesClear) {
  Sides s = sides();
  const Bytes plain = from_hex(kAudioDatagram);
  const Bytes media(plain.begin() + 1, plain.end());
  // Each case puts a varint prefix of a different form before the same media bytes.
  for (const auto& c : varn::testing::kPrefixCases) {
    SCOPED_TRACE(c.name);
    const Bytes datagram = varn::testing::with_prefix(c, media);
    auto sealed = encrypt_datagram(s.sender, datagram);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), sealed->begin()));
    // The prefix is copied unchanged, so the growth is 27 bytes whatever its length.
    EXPECT_EQ(sealed->size(), datagram.size() + 27);
    auto opened = decrypt_datagram(s.receiver, kSender, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, datagram);

    // A datagram cut inside its varint has no kind byte to read, so both sides refuse it.
    const Bytes cut = varn::testing::cut_prefix(c);
    EXPECT_EQ(error_of(encrypt_datagram(s.sender, cut)), CryptoError::kInvalidFormat);
    EXPECT_EQ(error_of(decrypt_datagram(s.receiver, kSender, cut)), CryptoError::kInvalidFormat);
  }
}

TEST(DatagramCipher, DatagramsMayArriveInAnyOrderButOnlyOnce) {
  Sides s = sides();
  std::vector<Bytes> sealed;
  // Counters run 1 through 32 in order. In the sealed bytes the counter sits at index 17: 9 bytes
  // of varint, kind and header, then the 8-byte body head.
  for (int k = 0; k < 32; ++k) {
    ASSERT_RESULT_OK_AND_ASSIGN(Bytes datagram,
                                encrypt_datagram(s.sender, from_hex(kAudioDatagram)));
    sealed.push_back(std::move(datagram));
  }
  // The first datagram of a key carries counter 1, right after the marker.
  EXPECT_EQ(sealed[0][17], 0x01);
  // A fixed seed keeps the shuffled order the same on every run.
  std::shuffle(sealed.begin(), sealed.end(), std::mt19937(3));
  for (const auto& datagram : sealed) {
    auto opened = decrypt_datagram(s.receiver, kSender, datagram);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, from_hex(kAudioDatagram));
  }
  // Every counter has now been seen, so each second open is refused as a replay.
  for (const auto& datagram : sealed) {
    auto again = decrypt_datagram(s.receiver, kSender, datagram);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CryptoError::kReplayed);
  }
}

// The datagram window belongs to the sender's key: a peer forgotten and met
// again with the same user data (under its id or another) keeps it.
TEST(DatagramCipher, ADatagramOpensOnceWhateverBecomesOfThePeer) {
  Sides s = sides();
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes user_data,
                              seal_own_user_data(s.sender, testing::bytes_of("hello")));
  ASSERT_TRUE(open_peer_user_data(s.receiver.decryptor, kSender, user_data, Shown::kLater));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed,
                              encrypt_datagram(s.sender, from_hex(kAudioDatagram)));
  ASSERT_TRUE(decrypt_datagram(s.receiver, kSender, sealed));
  // The peer is forgotten, then keyed again from the same user data, so the same sender key
  // returns.
  forget_peer(s.receiver.decryptor, kSender);
  ASSERT_TRUE(open_peer_user_data(s.receiver.decryptor, kSender, user_data, Shown::kLater));
  // The replay comes back with the key and refuses the datagram already opened.
  EXPECT_EQ(error_of(decrypt_datagram(s.receiver, kSender, sealed)), CryptoError::kReplayed);
  forget_peers(s.receiver.decryptor);
  // Even under a different peer id the same key brings its window back.
  ASSERT_TRUE(open_peer_user_data(s.receiver.decryptor, kSender + 1, user_data, Shown::kLater));
  EXPECT_EQ(error_of(decrypt_datagram(s.receiver, kSender + 1, sealed)), CryptoError::kReplayed);
  // A fresh seal takes the next counter, which the window has not seen, so it opens under the new
  // id.
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes fresh,
                              encrypt_datagram(s.sender, from_hex(kAudioDatagram)));
  EXPECT_TRUE(decrypt_datagram(s.receiver, kSender + 1, fresh));
}

TEST(DatagramCipher, WrongPasswordFailsAuthentication) {
  // The receiver's key differs from the sender's password key.
  Sides s = sides(testing::other_key());
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed,
                              encrypt_datagram(s.sender, from_hex(kAudioDatagram)));
  // The receiver could not open the sender's user data, so it has no key.
  EXPECT_EQ(error_of(decrypt_datagram(s.receiver, kSender, sealed)), CryptoError::kMissingPeerKey);
}

}  // namespace
}  // namespace oru::crypto
