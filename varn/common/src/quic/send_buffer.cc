/*
 * Keeps a stream's bytes as appended chunks with two cursors: acknowledge trims or pops the front,
 * mark_sent advances the unsent position, and unsent_spans reads from that position.
 */
#include "varn/common/src/quic/send_buffer.h"

#include <cassert>

namespace varn::quic {

void SendBuffer::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  chunks_.emplace_back(data.begin(), data.end());
  retained_ += data.size();
}

// The first span starts unsent_offset_ into its chunk; later spans are whole chunks. Example:
// chunks 3,3 with 4 sent yield one 2-byte span.
size_t SendBuffer::unsent_spans(std::span<std::span<const uint8_t>> out) const {
  size_t filled = 0;
  size_t offset = unsent_offset_;
  for (size_t k = unsent_chunk_; k < chunks_.size() && filled < out.size(); ++k) {
    out[filled++] = std::span<const uint8_t>(chunks_[k]).subspan(offset);
    offset = 0;
  }
  return filled;
}

// A send ending on a chunk edge leaves the cursor at the next chunk, offset 0.
void SendBuffer::mark_sent(size_t n) {
  assert(n <= unsent());
  sent_ += n;
  while (n > 0) {
    size_t left_in_chunk = chunks_[unsent_chunk_].size() - unsent_offset_;
    if (n < left_in_chunk) {
      unsent_offset_ += n;
      return;
    }
    n -= left_in_chunk;
    ++unsent_chunk_;
    unsent_offset_ = 0;
  }
}

// front_skip_ trims the front chunk in place, so pointers into unacknowledged bytes stay valid.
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
    // Only sent bytes are acknowledged, so the unsent position lies beyond.
    --unsent_chunk_;
  }
}

}  // namespace varn::quic
