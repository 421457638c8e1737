// Sealing and opening of media datagrams.
//
// Sealing keeps in the clear what the room server and the receivers'
// proximity logic read (the kind byte and the header with the sender's peer
// id and positions) and replaces the body by a one-entry map:
//
//   0x81 0x06 0x93 0xce "KAVO" counter bin-header ciphertext tag
//
// authenticated from the kind byte through the bin header. Position-only
// (kind 0) and socket (kind 2) datagrams pass unchanged. Both functions take
// the datagram after its leading QUIC varint, which is not authenticated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oru/src/crypto/crypto_error.h"
#include "oru/src/crypto/decryption.h"
#include "oru/src/crypto/encryption.h"

namespace oru::crypto {

// Largest growth of a sealed datagram: 3 + 5 + 5 + 5 + 16.
inline constexpr size_t kDatagramOverhead = 34;

// Appends the sealed form of `datagram` to `out` (unchanged without an
// encryptor, and for kinds 0 and 2). Kind 1's header is its first two
// MessagePack values; kinds 3-127 need a header that reads as a media
// datagram header (peer id, array of integer arrays of at most 4).
// Errors: kInvalidFormat (empty input, a kind of 0x80 or more, a header that
// does not read or runs past the end), seal_payload's.
CryptoResult<void> seal_datagram(std::optional<OwnEncryptor>& encryptor,
                                 std::span<const uint8_t> datagram, std::vector<uint8_t>& out);

// Appends the opened form of a datagram from `sender` to `out`. An unsealed
// body passes only when this side has no password.
// Errors: kInvalidFormat (empty input, a kind of 0x80 or more, a header of
// two MessagePack values that does not read), kUnencryptedInEncryptedRoom,
// kMissingPeerKey (the sender is not Keyed), open_payload's.
CryptoResult<void> open_datagram(Decryptor& decryptor, uint32_t sender,
                                 std::span<const uint8_t> datagram, std::vector<uint8_t>& out);

}  // namespace oru::crypto
