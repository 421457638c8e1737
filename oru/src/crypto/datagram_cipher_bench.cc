// Cost of sealing and opening one voice datagram, next to bare AES-256-GCM
// through EVP on the same body size in the same run (one context, a new
// nonce per call): the difference is the framing, the header scan, the
// allocation and the replay window. Prints one line per case.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "oru/src/crypto/binding.h"

namespace {

using Clock = std::chrono::steady_clock;
using oru::crypto::CryptoBinding;

constexpr int kRounds = 200'000;

double ns_per_op(Clock::time_point start, int ops) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
}

// A voice datagram: varint, kind 1, peer id, two positions, and an audio body
// map around an Opus payload of `opus_bytes`.
std::vector<uint8_t> audio_datagram(size_t opus_bytes) {
  std::vector<uint8_t> d = {0x00, 0x01, 0xcd, 0x01, 0x2c, 0x92, 0x94,
                            0x01, 0x10, 0x20, 0x30, 0x94, 0x02, 0xd0,
                            0xe0, 0x10, 0x08, 0x84, 0x01, 0xce, 0,
                            0,    0,    5,    0x02, 0xce, 0,    0,
                            7,    8,    0x03, 0xc2, 0x04, 0xc4, static_cast<uint8_t>(opus_bytes)};
  d.resize(d.size() + opus_bytes, 0x5A);
  return d;
}

CryptoBinding binding() {
  auto master = std::make_shared<oru::crypto::SecretKey>();
  master->bytes()[0] = 1;
  return std::move(*oru::crypto::make_crypto_binding(master, 1, {}));
}

double bare_evp_seal(size_t body_bytes) {
  unsigned char key[32] = {1};
  unsigned char nonce[12] = {};
  unsigned char tag[16];
  unsigned char aad[24] = {};
  std::vector<unsigned char> body(body_bytes, 0x5A);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr);
  int n = 0;
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    nonce[0] = static_cast<unsigned char>(r);
    nonce[1] = static_cast<unsigned char>(r >> 8);
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, body.data(), &n, body.data(), static_cast<int>(body.size()));
    EVP_EncryptFinal_ex(ctx, tag, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  const double ns = ns_per_op(start, kRounds);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ns;
}

void bench(size_t opus_bytes) {
  const auto datagram = audio_datagram(opus_bytes);
  const size_t body_bytes = datagram.size() - 17;
  CryptoBinding sender = binding();
  CryptoBinding receiver = binding();
  auto user_data = oru::crypto::seal_own_user_data(sender, {});
  (void)oru::crypto::open_peer_user_data(receiver.decryptor, 9, *user_data,
                                         oru::crypto::Shown::kLater);

  std::vector<std::vector<uint8_t>> sealed;
  sealed.reserve(kRounds);
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r)
    sealed.push_back(*oru::crypto::encrypt_datagram(sender, datagram));
  const double seal_ns = ns_per_op(start, kRounds);

  size_t opened = 0;
  start = Clock::now();
  for (const auto& d : sealed) opened += oru::crypto::decrypt_datagram(receiver, 9, d).has_value();
  const double open_ns = ns_per_op(start, kRounds);

  const double bare_ns = bare_evp_seal(body_bytes);
  std::printf(
      "%zu-byte datagram: seal %.0f ns, open %.0f ns (%zu/%d opened); bare EVP AES-GCM on the "
      "%zu-byte body %.0f ns; seal/bare %.2f, open/bare %.2f\n",
      datagram.size(), seal_ns, open_ns, opened, kRounds, body_bytes, bare_ns, seal_ns / bare_ns,
      open_ns / bare_ns);
}

}  // namespace

int main() {
  bench(60);
  bench(160);
  return 0;
}
