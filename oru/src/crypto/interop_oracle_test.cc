// Interop with an independent reading of the byte layouts on Python's
// hashlib and cryptography (testing/crypto_oracle.py), both ways: frames
// sealed here open there, frames sealed there open here.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "oru/src/crypto/binding.h"
#include "oru/src/crypto/testing/crypto_fixture.h"
#include "varn/base/src/testing/python_oracle.h"
#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/testing/hex.h"

namespace oru::crypto {
namespace {

using testing::Bytes;
using testing::bytes_of;
using varn::testing::from_hex;
using varn::testing::to_hex;

constexpr const char* kOracle = "oru/src/crypto/testing/crypto_oracle.py";

// The oracle takes hex with no separators.
std::string hex(std::span<const uint8_t> bytes) {
  return to_hex(bytes, "");
}

// Computed once and reused by every op string.
const std::string& password_hex() {
  static const std::string text = hex(bytes_of("password"));
  return text;
}

// Runs the oracle's ops and returns one output line per op.
std::vector<std::string> oracle(const std::vector<std::string>& ops) {
  auto run = varn::testing::run_python_oracle(kOracle, ops);
  // When the oracle cannot run, the empty result fails the comparisons that follow.
  if (!run) return {};
  EXPECT_EQ(run->exit_status, 0) << run->output;
  std::vector<std::string> lines;
  std::istringstream output(run->output);
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  // The oracle prints exactly one line per op, in order.
  EXPECT_EQ(lines.size(), ops.size()) << run->output;
  return lines;
}

TEST(CryptoInterop, PythonOpensWhatWeSeal) {
  // A run with no ops probes whether the oracle can run at all.
  if (!varn::testing::run_python_oracle(kOracle, {})) GTEST_SKIP() << "no .venv Python";
  // Message and datagram frames carry no salt, so the salt of this binding's own encryptor is
  // passed to the oracle separately; the user-data frame carries its own.
  auto binding = make_crypto_binding(testing::password_key(), 1, {});
  ASSERT_TRUE(binding);
  const std::string salt = hex(binding->own_encryptor->salt);
  const Bytes user_data = from_hex("82 a4 6e 61 6d 65 a1 61 01 c3");
  const Bytes long_message(300, 0x5A);
  const Bytes audio = from_hex(
      "00 01 07 91 94 01 10 20 30 84 01 ce 00 00 00 05 02 ce 00 00 07 08 "
      "04 c4 03 aa bb cc");

  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed_user_data,
                              seal_own_user_data(*binding, user_data));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes hello,
                              seal_own_message(*binding, bytes_of("hello from here")));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed_long_message,
                              seal_own_message(*binding, long_message));
  // An empty plaintext still makes a full frame: a counter, a bin of 16 bytes and the tag.
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes empty, seal_own_message(*binding, {}));
  ASSERT_RESULT_OK_AND_ASSIGN(const Bytes datagram, encrypt_datagram(*binding, audio));
  std::vector<std::string> ops;
  ops.push_back("open_user_data:" + password_hex() + ":" + hex(sealed_user_data));
  ops.push_back("open_message:" + password_hex() + ":" + salt + ":" + hex(hello));
  ops.push_back("open_message:" + password_hex() + ":" + salt + ":" + hex(sealed_long_message));
  ops.push_back("open_message:" + password_hex() + ":" + salt + ":" + hex(empty));
  ops.push_back("open_datagram:" + password_hex() + ":" + salt + ":" + hex(datagram));
  // Each line is the counter and then the plaintext: user data takes counter 1 under its purpose,
  // the three messages 1, 2 and 3 under theirs, and the datagram 1 under its own.
  const std::vector<std::string> expected = {
      "1 " + hex(user_data),    "1 " + hex(bytes_of("hello from here")),
      "2 " + hex(long_message), "3 ",
      "1 " + hex(audio),
  };
  EXPECT_EQ(oracle(ops), expected);
}

TEST(CryptoInterop, WeOpenWhatPythonSeals) {
  if (!varn::testing::run_python_oracle(kOracle, {})) GTEST_SKIP() << "no .venv Python";
  // A 32-byte salt of 0xC3 bytes.
  const std::string salt = hex(Bytes(32, 0xC3));
  const std::string short_salt = hex(bytes_of("salty"));  // peers may publish any salt length
  const Bytes audio = from_hex(
      "00 01 cd 01 2c 92 93 02 01 02 90 84 01 ce 00 00 00 09 02 ce 00 00 "
      "00 00 03 c3 04 c4 02 01 02");
  const Bytes big(70000, 0x11);
  // Each op is password, salt, counter and plaintext; the third op's plaintext is the 70000 bytes
  // of `big`, as the check on `large` shows.
  const auto lines = oracle({
      "seal_user_data:" + password_hex() + ":" + salt + ":7:" + hex(bytes_of("user data")),
      "seal_message:" + password_hex() + ":" + salt + ":300:" + hex(bytes_of("a message")),
      "seal_message:" + password_hex() + ":" + salt + ":70000:11*70000",
      "seal_datagram:" + password_hex() + ":" + salt + ":1:" + hex(audio),
      "seal_user_data:" + password_hex() + ":" + short_salt + ":1:" + hex(bytes_of("short")),
  });
  ASSERT_EQ(lines.size(), 5u);

  // A bare decryptor under the same password; peer id 12 stands for the Python sender.
  Decryptor decryptor = new_decryptor(testing::password_key());
  // Opening the user data first gives peer 12 the salt's key, so that the messages under peer 12
  // that follow can find it.
  auto user_data = open_peer_user_data(decryptor, 12, from_hex(lines[0]), Shown::kLater);
  ASSERT_TRUE(user_data) << to_string(user_data.error());
  EXPECT_EQ(*user_data, bytes_of("user data"));
  auto message = open_message(decryptor, 12, from_hex(lines[1]));
  ASSERT_TRUE(message) << to_string(message.error());
  EXPECT_EQ(*message, bytes_of("a message"));
  auto large = open_message(decryptor, 12, from_hex(lines[2]));
  ASSERT_TRUE(large) << to_string(large.error());
  EXPECT_EQ(*large, big);

  auto binding = make_crypto_binding(testing::password_key(), 1, {});
  ASSERT_TRUE(binding);
  // decrypt_datagram takes a whole binding, so the decryptor that holds peer 12's key is moved
  // into one.
  binding->decryptor = std::move(decryptor);
  auto datagram = decrypt_datagram(*binding, 12, from_hex(lines[3]));
  ASSERT_TRUE(datagram) << to_string(datagram.error());
  EXPECT_EQ(*datagram, audio);

  // Peer 13 presents another key, under a 5-byte salt.
  auto short_salted =
      open_peer_user_data(binding->decryptor, 13, from_hex(lines[4]), Shown::kLater);
  ASSERT_TRUE(short_salted) << to_string(short_salted.error());
  EXPECT_EQ(*short_salted, bytes_of("short"));
}

}  // namespace
}  // namespace oru::crypto
