/*
 * Defines the Python enumeration table for CryptoPeerStatus, naming each member with the same
 * number as its C++ enumerator.
 */
#include "python/crypto_peer_status.h"

namespace kavo::py {
namespace {

constexpr EnumMember kCryptoPeerStatusMembers[] = {
    {"PasswordMismatch", -1}, {"Unknown", 0}, {"Unencrypted", 1}, {"Encrypted", 2}};

}  // namespace

// The table is a function-local static, built on the first call and shared by later calls.
const EnumTable& PyEnum<CryptoPeerStatus>::table() {
  static const EnumTable table(
      "kavo_voice.KavoCryptoPeerStatus",
      "Encryption status of a peer in an encrypted room.\n"
      "\n"
      "Use this to determine whether communication with a specific peer is secure.",
      kCryptoPeerStatusMembers);
  return table;
}

}  // namespace kavo::py
