#include "oru/src/crypto/closed_salts.h"

#include <cassert>

#include "oru/src/crypto/utils.h"

namespace oru::crypto {

ClosedSalts::ClosedSalts(size_t capacity) : capacity_(capacity) {
  assert(capacity > 0);
}

uint64_t ClosedSalts::short_hash(std::span<const uint8_t> salt) {
  const auto digest = sha256(salt);
  uint64_t hash = 0;
  for (size_t k = 0; k < sizeof hash; ++k) hash = (hash << 8) | digest[k];
  return hash;
}

void ClosedSalts::close(std::span<const uint8_t> salt) {
  const uint64_t hash = short_hash(salt);
  if (!members_.insert(hash).second) return;
  if (order_.size() < capacity_) {
    order_.push_back(hash);
    return;
  }
  members_.erase(order_[oldest_]);
  order_[oldest_] = hash;
  oldest_ = (oldest_ + 1) % capacity_;
}

bool ClosedSalts::closed(std::span<const uint8_t> salt) const {
  return members_.contains(short_hash(salt));
}

}  // namespace oru::crypto
