// Byte chunks received from a stream, kept in arrival order without copying.
//
// A decoder reads across chunk boundaries through a ChainCursor, which never
// changes the chain. When the decoder has settled what a complete item
// occupies, the owner advances the chain by the cursor's consumed() count; an
// attempt that stops for lack of data simply drops its cursor, so waiting for
// more data costs no copy and leaves the chain untouched.
//
// Every read requires that at least as many bytes remain as it reads; callers
// check remaining() first. Reading or advancing past the end breaks that
// contract and stops the process with "unexpected end of data" (it is an
// invariant violation, never an error value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace varn {

// Stops the process: a read went past the bytes a chain or cursor holds.
[[noreturn]] void fail_unexpected_end_of_data();

// An immutable, shared byte buffer whose front can be trimmed without
// copying. Copies share the storage.
class Chunk {
 public:
  Chunk() = default;
  // Takes ownership of `bytes` without copying them.
  explicit Chunk(std::vector<uint8_t> bytes);
  // A chunk holding a copy of `bytes`.
  static Chunk copy_of(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const noexcept {
    return storage_ ? std::span<const uint8_t>(storage_->data() + offset_, size_)
                    : std::span<const uint8_t>();
  }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Drops the first n bytes; n > size() is fatal.
  void trim_front(size_t n);

 private:
  std::shared_ptr<const std::vector<uint8_t>> storage_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

class ChainCursor;

class BufferChain {
 public:
  // Appends a chunk at the back. Empty chunks are not stored.
  void push(Chunk chunk);
  // Number of bytes held.
  size_t remaining() const noexcept { return total_; }
  bool empty() const noexcept { return total_ == 0; }
  // Removes the first n bytes: chunks entirely covered are released, the
  // first chunk still holding data is trimmed. n > remaining() is fatal.
  void advance(size_t n);
  // A read cursor at the front. The chain must not change while it is used.
  ChainCursor cursor() const;
  // The chunks held, oldest first (e.g. to hand bytes after a frame to the
  // stream's next reader).
  const std::deque<Chunk>& chunks() const noexcept { return chunks_; }

 private:
  std::deque<Chunk> chunks_;
  size_t total_ = 0;
};

// A read position over a borrowed chain.
class ChainCursor {
 public:
  explicit ChainCursor(const BufferChain& chain) : chain_(&chain) {}

  size_t remaining() const noexcept { return chain_->remaining() - consumed_; }
  // Bytes passed since the cursor was made.
  size_t consumed() const noexcept { return consumed_; }
  // The unread part of the current chunk; empty at the end of the chain.
  std::span<const uint8_t> chunk() const;
  // Moves forward n bytes; stepping exactly to the end of a chunk leaves the
  // cursor at the start of the next one. n > remaining() is fatal.
  void advance(size_t n);
  // The next byte; fatal when none remains.
  uint8_t get_u8();
  // Fills `out` with the next out.size() bytes; fatal when fewer remain.
  void copy_to_slice(std::span<uint8_t> out);
  // The next n bytes as one fresh allocation of exactly n bytes.
  std::vector<uint8_t> copy_to_bytes(size_t n);

 private:
  const BufferChain* chain_;
  size_t chunk_index_ = 0;
  size_t offset_ = 0;
  size_t consumed_ = 0;
};

// A view of at most `limit` bytes through another cursor (a ChainCursor or a
// LimitedCursor). Reads advance the inner cursor and use up the limit.
template <class Inner>
class LimitedCursor {
 public:
  LimitedCursor(Inner& inner, size_t limit) : inner_(&inner), limit_(limit) {}

  size_t remaining() const noexcept {
    size_t inner = inner_->remaining();
    return inner < limit_ ? inner : limit_;
  }
  std::span<const uint8_t> chunk() const {
    auto bytes = inner_->chunk();
    return bytes.first(bytes.size() < limit_ ? bytes.size() : limit_);
  }
  void advance(size_t n) {
    if (n > limit_) fail_unexpected_end_of_data();
    inner_->advance(n);
    limit_ -= n;
  }
  uint8_t get_u8() {
    if (limit_ == 0) fail_unexpected_end_of_data();
    --limit_;
    return inner_->get_u8();
  }
  void copy_to_slice(std::span<uint8_t> out) {
    if (out.size() > limit_) fail_unexpected_end_of_data();
    inner_->copy_to_slice(out);
    limit_ -= out.size();
  }
  std::vector<uint8_t> copy_to_bytes(size_t n) {
    if (n > limit_) fail_unexpected_end_of_data();
    limit_ -= n;
    return inner_->copy_to_bytes(n);
  }

 private:
  Inner* inner_;
  size_t limit_;
};

}  // namespace varn
