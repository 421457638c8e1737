// What a key derivation costs: a peer's key (600 iterations) and the master
// key (600,000), through our PBKDF2 and through libcrypto's
// PKCS5_PBKDF2_HMAC, side by side with their ratio.
//
//   cmake -S . -B build/bench -G Ninja -DKAVO_BENCH=ON -DKAVO_MODULE=OFF
//   cmake --build build/bench --target pbkdf2_bench && build/bench/oru/src/crypto/pbkdf2_bench
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "oru/src/crypto/pbkdf2.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Derive>
double microseconds_each(int rounds, Derive derive) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) derive(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  std::vector<uint8_t> password(32, 0x5a), salt(32, 0xa5);
  oru::crypto::SecretKey key;
  std::printf("%-22s %14s %14s %7s\n", "derivation", "libcrypto us", "ours us", "ratio");
  struct Row {
    const char* name;
    uint32_t iterations;
    int rounds;
  };
  for (const Row row :
       {Row{"peer key (600)", 600, 4000}, Row{"master key (600,000)", 600'000, 8}}) {
    const double theirs = microseconds_each(row.rounds, [&](int i) {
      salt[0] = static_cast<uint8_t>(i);
      if (PKCS5_PBKDF2_HMAC(
              reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
              salt.data(), static_cast<int>(salt.size()), static_cast<int>(row.iterations),
              EVP_sha256(), static_cast<int>(key.bytes().size()), key.bytes().data()) != 1) {
        std::abort();
      }
    });
    const double ours = microseconds_each(row.rounds, [&](int i) {
      salt[0] = static_cast<uint8_t>(i);
      oru::crypto::pbkdf2_sha256(password, salt, row.iterations, key);
    });
    std::printf("%-22s %14.1f %14.1f %7.2f\n", row.name, theirs, ours, ours / theirs);
  }
}
