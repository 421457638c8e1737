#include "oru/src/crypto/utils.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace oru::crypto {
namespace {

// libcrypto fails these calls only when it cannot allocate or is broken; no
// caller could do anything sensible with such an error.
[[noreturn]] void fatal_crypto(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto failed: %s\n", what);
  std::abort();
}

// Fetched once: an implicit fetch per context would search the providers
// each time.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) fatal_crypto("EVP_CIPHER_fetch(AES-256-GCM)");
  return cipher;
}

// The largest piece handed to one EVP call, whose lengths are ints.
constexpr size_t kMaxPiece = size_t{1} << 30;

}  // namespace

std::array<uint8_t, kNonceSize> make_nonce(uint32_t counter, CryptoPurpose purpose) {
  std::array<uint8_t, kNonceSize> nonce{};
  for (size_t i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  nonce[5] = static_cast<uint8_t>(index_of(purpose) + 1);
  return nonce;
}

bool is_marked(std::span<const uint8_t> frame) {
  return frame.size() >= kCipherMarker.size() &&
         std::equal(kCipherMarker.begin(), kCipherMarker.end(), frame.begin());
}

SecretKey::~SecretKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool equal_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::array<uint8_t, kSha256Size> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, kSha256Size> digest{};
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    fatal_crypto("EVP_Digest(SHA-256)");
  }
  return digest;
}

bool fill_random(std::span<uint8_t> out) {
  // RAND_bytes retries interrupted reads of the system source itself.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

AesGcm::AesGcm(const SecretKey& key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) fatal_crypto("EVP_CIPHER_CTX_new");
  // The key schedule is made once; each call only sets the nonce.
  if (EVP_CipherInit_ex2(ctx_.get(), aes_256_gcm(), key.bytes().data(), nullptr, 1, nullptr) != 1) {
    fatal_crypto("EVP_CipherInit_ex2");
  }
}

bool AesGcm::update(const uint8_t* in, size_t size, uint8_t* out) {
  while (size > 0) {
    const size_t piece = std::min(size, kMaxPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx_.get(), out, &written, in, static_cast<int>(piece)) != 1) {
      return false;
    }
    in += piece;
    if (out) out += piece;
    size -= piece;
  }
  return true;
}

bool AesGcm::seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                  std::span<uint8_t> data, std::span<uint8_t, kTagSize> tag) {
  // GCM is a stream mode: the final step writes no bytes, only the tag.
  std::array<uint8_t, 16> final_block;
  int final_size = 0;
  const bool sealed =
      EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
      update(aad.data(), aad.size(), nullptr) && update(data.data(), data.size(), data.data()) &&
      EVP_CipherFinal_ex(ctx_.get(), final_block.data(), &final_size) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1;
  if (!sealed) ERR_clear_error();
  return sealed;
}

bool AesGcm::open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> ciphertext, std::span<const uint8_t, kTagSize> tag,
                  std::span<uint8_t> out) {
  std::array<uint8_t, 16> final_block;
  int final_size = 0;
  // libcrypto takes the expected tag through a non-const pointer but only
  // reads it.
  std::array<uint8_t, kTagSize> expected_tag;
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  const bool opened =
      EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
      update(aad.data(), aad.size(), nullptr) &&
      update(ciphertext.data(), ciphertext.size(), out.data()) &&
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          expected_tag.data()) == 1 &&
      EVP_CipherFinal_ex(ctx_.get(), final_block.data(), &final_size) == 1;
  if (!opened) {
    // Never hand out plaintext that did not authenticate.
    OPENSSL_cleanse(out.data(), ciphertext.size());
    ERR_clear_error();
  }
  return opened;
}

}  // namespace oru::crypto
