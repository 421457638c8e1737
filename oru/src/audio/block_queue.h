// A FIFO of blocks on a ring that grows by doubling and never shrinks, so a
// queue whose length stays bounded allocates nothing once it has grown to
// that length (a deque would allocate a node every few dozen blocks).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "oru/src/audio/block.h"

namespace oru::audio {

class BlockQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  void push_back(AudioBlock block);
  // The front block; requires !empty().
  AudioBlock pop_front();

 private:
  std::vector<std::optional<AudioBlock>> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace oru::audio
