// The error of every operation of the end-to-end cipher.
//
// Its display text is the whole message a Python caller sees for a cipher
// failure, so the texts are interface and are kept exactly as callers and
// peers' tooling expect them, spelling included.
#pragma once

#include <cstdint>
#include <string_view>

#include "varn/base/src/result.h"

namespace oru::crypto {

enum class CryptoError : uint8_t {
  kInvalidFormat,               // "invalid format"
  kUnexpectedEnd,               // "unexpected end of data"
  kRandomUnavailable,           // "failed to get randomized value"
  kAuthenticationFailed,        // "data authentication failed"
  kReplayed,                    // "data has been replayed, or is outside of the replay window"
  kUnencryptedInEncryptedRoom,  // "received unecrypted data in an encrypted room"
  kEncryptedInUnencryptedRoom,  // "received encrypted data in an unencrypted room"
  kMissingMasterKey,            // "missing master key to decrypt data"
  kMissingPeerKey,              // "missing peer key to decrypt data"
  // A purpose's counter has reached 2^32 - 1 under the current key: sealing
  // once more would reuse a nonce, so it is refused until the key rotates.
  kCounterExhausted,  // "message counter exhausted for the current key"
};

std::string_view to_string(CryptoError error);

template <class T>
using CryptoResult = varn::Result<T, CryptoError>;

}  // namespace oru::crypto
