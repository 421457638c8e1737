/*
 * Checks the sealing side against frames sealed independently in Python, against the MessagePack
 * encodings of the counter and the bin header at their size boundaries, and against a null
 * encryptor. It also checks that each purpose keeps its own counter, that packet and byte totals
 * add up, that a counter at 2^32 - 1 refuses further seals, and that fresh encryptors get distinct
 * random salts.
 */
#include "oru/src/crypto/encryption.h"

#include <gtest/gtest.h>

#include <limits>

#include "oru/src/crypto/testing/crypto_fixture.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/testing/hex.h"

namespace oru::crypto {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::fixed_encryptor;
using varn::testing::from_hex;
using varn::testing::to_hex;

// Expected frames sealed by Python's cryptography from the byte layouts
// (testing/crypto_oracle.py), password "password", salt 00..1f, counter 1.
TEST(Encryption, MessageFrameKnownAnswer) {
  std::optional<OwnEncryptor> own = fixed_encryptor();
  auto frame = seal_message(own, bytes_of("hello"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(to_hex(*frame, ""),
            "4b41564f014a75709201c415d025e4e73d7af78ae69c60022b499b89d6d65f7dd5");
}

TEST(Encryption, UserDataFrameKnownAnswer) {
  // fixed_encryptor is told the purpose whose counter the frame uses, here user data.
  std::optional<OwnEncryptor> own = fixed_encryptor(CryptoPurpose::kUserData);
  auto frame = seal_user_data(own, from_hex("81a46e616d65a161"));
  ASSERT_TRUE(frame);
  EXPECT_EQ(to_hex(*frame, ""),
            "4b41564f014a757093c420000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
            "1e1f01c4183a8790c2063910319005cfcfa6108b9e1a1a6a6b77810ad8");
}

// Counters up to 127 are a positive fixint; 128 to 255 take uint8 (cc), up to 65535 uint16 (cd),
// and beyond that uint32 (ce).
TEST(Encryption, CounterTakesItsShortestForm) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "01"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295, "ce ff ff ff ff"},
  };
  for (const auto& [counter, encoded] : cases) {
    std::optional<OwnEncryptor> own = fixed_encryptor(CryptoPurpose::kMessage, counter);
    auto frame = seal_message(own, bytes_of("x"));
    ASSERT_TRUE(frame) << counter;
    const Bytes expected = from_hex(encoded);
    // Offset 9 is past the 8-byte marker and the array byte, where the counter begins.
    EXPECT_EQ(Bytes(frame->begin() + 9, frame->begin() + 9 + expected.size()), expected) << counter;
    // After the seal the purpose's last counter equals the counter the frame carried.
    EXPECT_EQ(own->counters[index_of(CryptoPurpose::kMessage)], counter);
  }
}

TEST(Encryption, BinHeaderCoversPlaintextAndTag) {
  // The header encodes L + 16: length 239 gives 255, the largest bin 8; 240 gives 256 and needs
  // bin 16; 65519 gives 65535, and 65520 needs bin 32.
  const std::pair<size_t, const char*> cases[] = {
      {0, "c4 10"},
      {239, "c4 ff"},
      {240, "c5 01 00"},
      {65519, "c5 ff ff"},
      {65520, "c6 00 01 00 00"},
  };
  for (const auto& [length, header] : cases) {
    std::optional<OwnEncryptor> own = fixed_encryptor();
    auto frame = seal_message(own, Bytes(length, 0xAB));
    ASSERT_TRUE(frame) << length;
    const Bytes expected = from_hex(header);
    // Marker, 0x92 and the one-byte counter come first.
    EXPECT_EQ(Bytes(frame->begin() + 10, frame->begin() + 10 + expected.size()), expected)
        << length;
    // Marker, array byte and counter take 10 bytes, then the header, the ciphertext of `length`
    // bytes and the tag.
    EXPECT_EQ(frame->size(), 10 + expected.size() + length + kTagSize);
    // The bound holds because kMessageFrameOverhead assumes the widest counter and header.
    EXPECT_LE(frame->size(), length + kMessageFrameOverhead);
  }
}

TEST(Encryption, WithoutPasswordFramesAreThePlaintext) {
  std::optional<OwnEncryptor> none;
  // The plaintext is returned unchanged even when its first bytes look like a frame.
  const Bytes plaintext = bytes_of("KAVO\x01Jup looks marked but is plain");
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes message, seal_message(none, plaintext));
  EXPECT_EQ(message, plaintext);
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes user_data, seal_user_data(none, plaintext));
  EXPECT_EQ(user_data, plaintext);
}

TEST(Encryption, CountersArePerPurposeAndTotalsAddUp) {
  std::optional<OwnEncryptor> own = fixed_encryptor();
  ASSERT_TRUE(seal_message(own, bytes_of("hello")));
  ASSERT_TRUE(seal_message(own, bytes_of("again")));
  auto user_data = seal_user_data(own, Bytes(8, 1));
  ASSERT_TRUE(user_data);
  // Offset 43 is 8 marker bytes, the array byte, the 2-byte bin 8 header of the salt and 32 salt
  // bytes: the counter, which is 1 here.
  EXPECT_EQ((*user_data)[43], 0x01) << "user data has its own counter";
  // Two message seals leave that purpose at 2, one user-data seal leaves its purpose at 1, and the
  // third purpose stays at 0.
  EXPECT_EQ(own->counters, (std::array<uint32_t, 3>{0, 1, 2}));
  EXPECT_EQ(own->packets, 3u);
  // Sealed lengths are plaintext plus the 16-byte tag: 5 + 16, 5 + 16, and 8 + 16.
  EXPECT_EQ(own->bytes, 21u + 21u + 24u);
}

// A counter never wraps under one key: the nonce of counter 1 would repeat.
TEST(Encryption, RefusesToWrapACounter) {
  // The next message seal takes counter 2^32 - 1, the last one allowed.
  std::optional<OwnEncryptor> own = fixed_encryptor(CryptoPurpose::kMessage, 4294967295);
  ASSERT_TRUE(seal_message(own, bytes_of("last")));
  const uint64_t packets = own->packets;
  // Refused twice, to show that a refusal neither moves the counter nor succeeds on retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = seal_message(own, bytes_of("one more"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CryptoError::kCounterExhausted);
  }
  EXPECT_EQ(own->counters[index_of(CryptoPurpose::kMessage)], 4294967295u);
  EXPECT_EQ(own->packets, packets);
  // The other purposes keep their own counters.
  EXPECT_TRUE(seal_user_data(own, bytes_of("still fine")));
}

TEST(Encryption, FreshEncryptorsDrawFreshSalts) {
  auto a = new_own_encryptor(*testing::password_key());
  auto b = new_own_encryptor(*testing::password_key());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_EQ(a->counters, (std::array<uint32_t, 3>{0, 0, 0}));
  // A null master key is success with an empty optional.
  auto none = own_encryptor_for(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace oru::crypto
