// False refusals of the closed-salt set where they are likeliest: all three
// generations full. Closes 3 x 524,288 salts, then asks for fresh salts in
// turn and prints how many were taken for closed against the sizing's bound
// (9.2e-8), with the set's memory and the cost of a close and a lookup.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "oru/src/crypto/closed_salts.h"

namespace {

using Clock = std::chrono::steady_clock;
using oru::crypto::ClosedSalts;

std::vector<uint8_t> salt(uint64_t n, uint8_t family) {
  std::vector<uint8_t> bytes(32, family);
  for (size_t k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(n >> (8 * k));
  return bytes;
}

double ns_since(Clock::time_point start, uint64_t ops) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t samples = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000'000;
  ClosedSalts set;
  const uint64_t members =
      oru::crypto::kClosedSaltGenerations * oru::crypto::kClosedSaltsPerGeneration;
  auto start = Clock::now();
  for (uint64_t n = 0; n < members; ++n) set.close(salt(n, 0));
  const double close_ns = ns_since(start, members);
  uint64_t refused = 0;
  start = Clock::now();
  for (uint64_t n = 0; n < samples; ++n) refused += set.closed(salt(n, 1));
  const double lookup_ns = ns_since(start, samples);
  std::printf("members %llu, memory %zu bytes, close %.0f ns, fresh lookup %.0f ns\n",
              static_cast<unsigned long long>(members), set.memory_bytes(), close_ns, lookup_ns);
  std::printf("false refusals %llu of %llu fresh salts (%.2e; bound 9.2e-8)\n",
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(samples),
              static_cast<double>(refused) / static_cast<double>(samples));
}
