#include "varn/common/src/quic/send_buffer.h"

#include <cassert>

namespace varn::quic {

void SendBuffer::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  chunks_.emplace_back(data.begin(), data.end());
  retained_ += data.size();
}

size_t SendBuffer::unsent_spans(std::span<std::span<const uint8_t>> out) const {
  size_t skip = front_skip_ + sent_;
  size_t filled = 0;
  for (const std::vector<uint8_t>& chunk : chunks_) {
    if (filled == out.size()) break;
    if (skip >= chunk.size()) {
      skip -= chunk.size();
      continue;
    }
    out[filled++] = std::span<const uint8_t>(chunk).subspan(skip);
    skip = 0;
  }
  return filled;
}

void SendBuffer::mark_sent(size_t n) {
  assert(n <= unsent());
  sent_ += n;
}

void SendBuffer::acknowledge(size_t n) {
  assert(n <= sent_);
  sent_ -= n;
  retained_ -= n;
  while (n > 0) {
    size_t left_in_front = chunks_.front().size() - front_skip_;
    if (n < left_in_front) {
      front_skip_ += n;
      return;
    }
    n -= left_in_front;
    chunks_.pop_front();
    front_skip_ = 0;
  }
}

}  // namespace varn::quic
