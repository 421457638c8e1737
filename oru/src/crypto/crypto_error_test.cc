/*
 * Pins the display text of every cipher error, one expected string per enumerator.
 */
#include "oru/src/crypto/crypto_error.h"

#include <gtest/gtest.h>

namespace oru::crypto {
namespace {

// The texts reach Python callers verbatim; peers' tooling matches on them,
// the misspelt "unecrypted" included.
TEST(CryptoError, DisplayTexts) {
  // Adding an enumerator calls for a row here, or its text goes unchecked.
  const std::pair<CryptoError, std::string_view> cases[] = {
      {CryptoError::kInvalidFormat, "invalid format"},
      {CryptoError::kUnexpectedEnd, "unexpected end of data"},
      {CryptoError::kRandomUnavailable, "failed to get randomized value"},
      {CryptoError::kAuthenticationFailed, "data authentication failed"},
      {CryptoError::kReplayed, "data has been replayed, or is outside of the replay window"},
      {CryptoError::kUnencryptedInEncryptedRoom, "received unecrypted data in an encrypted room"},
      {CryptoError::kEncryptedInUnencryptedRoom, "received encrypted data in an unencrypted room"},
      {CryptoError::kMissingMasterKey, "missing master key to decrypt data"},
      {CryptoError::kMissingPeerKey, "missing peer key to decrypt data"},
      {CryptoError::kCounterExhausted, "message counter exhausted for the current key"},
  };
  // string_view equality compares characters, so one changed letter or space fails.
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

}  // namespace
}  // namespace oru::crypto
