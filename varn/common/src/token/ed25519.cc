#include "varn/common/src/token/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace varn::token {
namespace {

// libcrypto fails these calls only when it cannot allocate or is broken; no
// caller could do anything sensible with such an error.
[[noreturn]] void fatal_crypto(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto failed: %s\n", what);
  std::abort();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_md_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fatal_crypto("EVP_MD_CTX_new");
  return ctx;
}

}  // namespace

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (raw == nullptr) fatal_crypto("EVP_PKEY_new_raw_private_key");
  std::shared_ptr<EVP_PKEY> pkey(raw, EVP_PKEY_free);
  std::array<uint8_t, kEd25519PublicKeySize> public_key;
  size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(raw, public_key.data(), &size) != 1 ||
      size != public_key.size()) {
    fatal_crypto("EVP_PKEY_get_raw_public_key");
  }
  return Ed25519KeyPair(std::move(pkey), public_key);
}

std::array<uint8_t, kEd25519SignatureSize> Ed25519KeyPair::sign(
    std::span<const uint8_t> message) const {
  MdCtx ctx = new_md_ctx();
  std::array<uint8_t, kEd25519SignatureSize> signature;
  size_t size = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size()) {
    fatal_crypto("EVP_DigestSign");
  }
  return signature;
}

bool Ed25519KeyPair::verify(std::span<const uint8_t> message,
                            std::span<const uint8_t> signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  MdCtx ctx = new_md_ctx();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1) {
    fatal_crypto("EVP_DigestVerifyInit");
  }
  bool valid = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                message.size()) == 1;
  // A refused signature leaves an entry on this thread's error queue; clear
  // it so that it is not mistaken for the cause of a later, unrelated failure.
  if (!valid) ERR_clear_error();
  return valid;
}

std::array<uint8_t, 64> sha512(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 64> digest;
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha512(), nullptr) != 1 ||
      size != digest.size()) {
    fatal_crypto("EVP_Digest");
  }
  return digest;
}

}  // namespace varn::token
