/*
 * Implements the byte-bounded datagram FIFO, keeping bytes_ equal to the summed sizes of items_
 * through push, pop and clear.
 */
#include "varn/common/src/quic/datagram_queue.h"

namespace varn::quic {

size_t DatagramQueue::push(std::span<const uint8_t> data) {
  if (data.size() > limit_bytes_) return 1;
  size_t dropped = 0;
  // This loop stops before items_ runs empty because data alone fits. Example: with limit 10
  // holding 5+5, pushing 1 drops one datagram.
  while (bytes_ + data.size() > limit_bytes_) {
    bytes_ -= items_.front().size();
    items_.pop_front();
    ++dropped;
  }
  items_.emplace_back(data.begin(), data.end());
  bytes_ += data.size();
  return dropped;
}

std::optional<std::vector<uint8_t>> DatagramQueue::pop() {
  if (items_.empty()) return std::nullopt;
  std::vector<uint8_t> out = std::move(items_.front());
  items_.pop_front();
  bytes_ -= out.size();
  return out;
}

void DatagramQueue::clear() {
  items_.clear();
  bytes_ = 0;
}

}  // namespace varn::quic
