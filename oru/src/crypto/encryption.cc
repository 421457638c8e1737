/*
 * Builds the sending side's encryptor from a master key and a salt, and seals plaintext into
 * message or user-data frames. new_own_encryptor draws a random salt and hands it to
 * own_encryptor_with_salt, which derives the AES-GCM cipher; own_encryptor_for wraps that for an
 * optional master key. seal_message and seal_user_data write their frame prefix and then call
 * seal_payload, which appends counter, bin header, ciphertext and tag and authenticates every byte
 * from the frame start. Each seal mutates the encryptor's per-purpose counter and its packet and
 * byte totals, so one encryptor carries state across all frames it seals.
 */
#include "oru/src/crypto/encryption.h"

#include <limits>

#include "varn/common/src/msgpack/writer.h"

namespace oru::crypto {

CryptoResult<OwnEncryptor> new_own_encryptor(const SecretKey& master) {
  std::array<uint8_t, kSaltSize> salt;
  // When no random bytes can be had, no encryptor is made at all.
  if (!fill_random(salt)) return varn::Fail(CryptoError::kRandomUnavailable);
  return own_encryptor_with_salt(master, salt);
}

OwnEncryptor own_encryptor_with_salt(const SecretKey& master,
                                     std::span<const uint8_t, kSaltSize> salt) {
  std::array<uint8_t, kSaltSize> own_salt;
  // The salt is copied into an array the encryptor owns, so it stays valid after the caller's span
  // goes away.
  std::copy(salt.begin(), salt.end(), own_salt.begin());
  return OwnEncryptor{own_salt, derive_peer_cipher(master, salt)};
}

CryptoResult<std::optional<OwnEncryptor>> own_encryptor_for(const MasterKey& master) {
  // A missing master key is success with an empty optional, not an error; the seal functions then
  // pass plaintext through.
  if (!master) return std::optional<OwnEncryptor>();
  auto encryptor = new_own_encryptor(*master);
  if (!encryptor) return varn::Fail(encryptor.error());
  return std::optional<OwnEncryptor>(std::move(*encryptor));
}

CryptoResult<void> seal_payload(OwnEncryptor& encryptor, std::vector<uint8_t>& out,
                                size_t frame_start, std::span<const uint8_t> plaintext,
                                CryptoPurpose purpose) {
  // A reference, so the increment below is stored in the encryptor.
  uint32_t& last_counter = encryptor.counters[index_of(purpose)];
  // The next counter would wrap to a nonce already used under this key.
  if (last_counter == std::numeric_limits<uint32_t>::max()) {
    return varn::Fail(CryptoError::kCounterExhausted);
  }
  // Pre-increment: a fresh encryptor's 0 makes the first counter 1. It happens before the size
  // check and the seal, so an oversized plaintext or a failed seal still uses up this counter.
  const uint32_t counter = ++last_counter;
  // Summed in 64 bits so L + 16 cannot wrap before the compare; for example, L = 2^32 - 16 gives
  // 2^32, which is refused.
  const uint64_t sealed_size = uint64_t{plaintext.size()} + kTagSize;
  if (sealed_size > std::numeric_limits<uint32_t>::max()) {
    return varn::Fail(CryptoError::kInvalidFormat);
  }

  varn::msgpack::MsgpackWriter writer(out);
  writer.write_uint(counter);
  writer.write_bin_header(sealed_size);
  // The associated data ends here, after the counter and bin header, so it covers the frame prefix
  // plus both of them but not the ciphertext.
  const size_t aad_end = out.size();
  // The plaintext is copied into `out` and then encrypted in place.
  writer.write_raw(plaintext);
  if (!writer.ok()) return varn::Fail(CryptoError::kUnexpectedEnd);
  // Sixteen bytes of room for the tag, which seal() fills in.
  out.resize(out.size() + kTagSize);

  // All three spans are taken only after the resize, which may reallocate `out` and move its
  // bytes.
  const auto aad = std::span<const uint8_t>(out).subspan(frame_start, aad_end - frame_start);
  const auto data = std::span<uint8_t>(out).subspan(aad_end, plaintext.size());
  const auto tag = std::span<uint8_t, kTagSize>(out.data() + aad_end + plaintext.size(), kTagSize);
  if (!encryptor.aead.seal(make_nonce(counter, purpose), aad, data, tag)) {
    out.resize(aad_end);
    return varn::Fail(CryptoError::kAuthenticationFailed);
  }
  // The totals count only payloads that sealed.
  encryptor.packets += 1;
  encryptor.bytes += sealed_size;
  return {};
}

CryptoResult<std::vector<uint8_t>> seal_message(std::optional<OwnEncryptor>& encryptor,
                                                std::span<const uint8_t> plaintext) {
  if (!encryptor) return std::vector<uint8_t>(plaintext.begin(), plaintext.end());
  std::vector<uint8_t> frame;
  // Reserving the largest overhead lets the marker, header and payload be appended without
  // reallocating.
  frame.reserve(plaintext.size() + kMessageFrameOverhead);
  frame.assign(kCipherMarker.begin(), kCipherMarker.end());
  frame.push_back(0x92);
  // frame_start 0 puts the marker and array byte into the associated data too.
  if (auto sealed = seal_payload(*encryptor, frame, 0, plaintext, CryptoPurpose::kMessage);
      !sealed) {
    return varn::Fail(sealed.error());
  }
  return frame;
}

CryptoResult<std::vector<uint8_t>> seal_user_data(std::optional<OwnEncryptor>& encryptor,
                                                  std::span<const uint8_t> plaintext) {
  if (!encryptor) return std::vector<uint8_t>(plaintext.begin(), plaintext.end());
  std::vector<uint8_t> frame;
  frame.reserve(plaintext.size() + kUserDataFrameOverhead);
  frame.assign(kCipherMarker.begin(), kCipherMarker.end());
  varn::msgpack::MsgpackWriter writer(frame);
  // The three elements are the salt, the counter and the bin.
  writer.write_array_header(3);
  writer.write_bin(encryptor->salt);
  // The salt, written before the payload, is authenticated along with the marker and array header.
  if (auto sealed = seal_payload(*encryptor, frame, 0, plaintext, CryptoPurpose::kUserData);
      !sealed) {
    return varn::Fail(sealed.error());
  }
  return frame;
}

}  // namespace oru::crypto
