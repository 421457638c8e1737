#include "oru/src/audio/block.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <mutex>
#include <utility>

namespace oru::audio {

struct AudioBlock::Storage {
  std::array<float, kSamplesPerBlock> samples;
  bool silent;
  Storage* next_free;
};

namespace {

// Free arrays kept for reuse: enough for an encoder fed a second of audio
// at once, or a few dozen decoders, without holding on to much memory.
constexpr size_t kMaxFreeBlocks = 64;

class BlockPool {
 public:
  AudioBlock::Storage* take() {
    {
      std::lock_guard lock(mutex_);
      if (free_ != nullptr) {
        AudioBlock::Storage* storage = free_;
        free_ = storage->next_free;
        --free_count_;
        return storage;
      }
    }
    return new AudioBlock::Storage;
  }

  void give_back(AudioBlock::Storage* storage) {
    {
      std::lock_guard lock(mutex_);
      if (free_count_ < kMaxFreeBlocks) {
        storage->next_free = free_;
        free_ = storage;
        ++free_count_;
        return;
      }
    }
    delete storage;
  }

 private:
  std::mutex mutex_;
  AudioBlock::Storage* free_ = nullptr;
  size_t free_count_ = 0;
};

// Never destroyed, so that blocks in static objects may outlive every other
// static; the arrays it keeps stay reachable through it.
BlockPool& pool() {
  static BlockPool* const instance = new BlockPool;
  return *instance;
}

}  // namespace

AudioBlock::AudioBlock() : storage_(pool().take()) {
  storage_->samples.fill(0.0f);
  storage_->silent = false;
}

AudioBlock::~AudioBlock() {
  if (storage_ != nullptr) pool().give_back(storage_);
}

AudioBlock& AudioBlock::operator=(AudioBlock&& other) noexcept {
  if (this != &other) {
    if (storage_ != nullptr) pool().give_back(storage_);
    storage_ = std::exchange(other.storage_, nullptr);
  }
  return *this;
}

std::span<float, kSamplesPerBlock> AudioBlock::samples() {
  assert(storage_ != nullptr);
  return storage_->samples;
}

std::span<const float, kSamplesPerBlock> AudioBlock::samples() const {
  assert(storage_ != nullptr);
  return storage_->samples;
}

bool AudioBlock::silent() const {
  assert(storage_ != nullptr);
  return storage_->silent;
}

void AudioBlock::set_silent(bool silent) {
  assert(storage_ != nullptr);
  storage_->silent = silent;
}

}  // namespace oru::audio
