/*
 * Maps each cipher error to the fixed text callers receive.
 */
#include "oru/src/crypto/crypto_error.h"

namespace oru::crypto {

std::string_view to_string(CryptoError error) {
  // The switch has no default, so a compiler warning such as -Wswitch can point at a newly added
  // enumerator that lacks a case.
  switch (error) {
    case CryptoError::kInvalidFormat:
      return "invalid format";
    case CryptoError::kUnexpectedEnd:
      return "unexpected end of data";
    case CryptoError::kRandomUnavailable:
      return "failed to get randomized value";
    case CryptoError::kAuthenticationFailed:
      return "data authentication failed";
    case CryptoError::kReplayed:
      return "data has been replayed, or is outside of the replay window";
    case CryptoError::kUnencryptedInEncryptedRoom:
      return "received unecrypted data in an encrypted room";
    case CryptoError::kEncryptedInUnencryptedRoom:
      return "received encrypted data in an unencrypted room";
    case CryptoError::kMissingMasterKey:
      return "missing master key to decrypt data";
    case CryptoError::kMissingPeerKey:
      return "missing peer key to decrypt data";
    case CryptoError::kCounterExhausted:
      return "message counter exhausted for the current key";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw byte.
  return "unknown crypto error";
}

}  // namespace oru::crypto
