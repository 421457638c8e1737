/*
 * A FIFO on a ring of optional slots. push_back doubles a full ring and copies the live blocks to
 * start at slot 0; pop_front moves the front block out and empties its slot.
 */
#include "oru/src/audio/block_queue.h"

#include <cassert>
#include <utility>

namespace oru::audio {

void BlockQueue::push_back(AudioBlock block) {
  if (size_ == ring_.size()) {
    std::vector<std::optional<AudioBlock>> grown(ring_.empty() ? 4 : ring_.size() * 2);
    // Example: 4 slots, head 3, size 4. Slots 3, 0, 1 and 2 move to slots 0 to 3 of an 8-slot
    // ring.
    for (size_t i = 0; i < size_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = std::move(block);
  ++size_;
}

AudioBlock BlockQueue::pop_front() {
  assert(size_ > 0);
  std::optional<AudioBlock>& front = ring_[head_];
  AudioBlock block = std::move(*front);
  front.reset();
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return block;
}

}  // namespace oru::audio
