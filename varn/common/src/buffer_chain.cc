/*
 * Implements the chunk, chain and cursor operations, where every overrun ends in one fatal
 * function instead of an error value. Chunk trims by moving its offset over shared storage,
 * BufferChain::advance releases or trims chunks at the front, and ChainCursor walks the chain's
 * deque by chunk index and offset without changing it. The copy methods are built on chunk() and
 * advance().
 */
#include "varn/common/src/buffer_chain.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace varn {

void fail_unexpected_end_of_data() {
  // The fixed message on stderr is what the death tests match.
  std::fputs("fatal: unexpected end of data\n", stderr);
  std::abort();
}

// storage_ is declared before size_, so it is already built when size_ reads it.
Chunk::Chunk(std::vector<uint8_t> bytes)
    : storage_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))),
      size_(storage_->size()) {}

Chunk Chunk::copy_of(std::span<const uint8_t> bytes) {
  return Chunk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Only this chunk's view changes; copies that share the storage keep their own offset and size.
void Chunk::trim_front(size_t n) {
  if (n > size_) fail_unexpected_end_of_data();
  offset_ += n;
  size_ -= n;
}

void BufferChain::push(Chunk chunk) {
  if (chunk.empty()) return;
  total_ += chunk.size();
  chunks_.push_back(std::move(chunk));
}

void BufferChain::advance(size_t n) {
  // total_ drops before the loop, and since n is at most total_, the loop never reaches an empty
  // deque.
  if (n > total_) fail_unexpected_end_of_data();
  total_ -= n;
  while (n > 0) {
    Chunk& front = chunks_.front();
    // An advance that covers a chunk exactly pops it instead of leaving an empty chunk. With
    // chunks of 3, 2 and 4 bytes, advance(4) pops the first chunk, then trims 1 byte from the
    // next.
    if (n < front.size()) {
      front.trim_front(n);
      return;
    }
    n -= front.size();
    chunks_.pop_front();
  }
}

ChainCursor BufferChain::cursor() const {
  return ChainCursor(*this);
}

std::span<const uint8_t> ChainCursor::chunk() const {
  const auto& chunks = chain_->chunks();
  if (chunk_index_ >= chunks.size()) return {};
  return chunks[chunk_index_].bytes().subspan(offset_);
}

void ChainCursor::advance(size_t n) {
  if (n > remaining()) fail_unexpected_end_of_data();
  const auto& chunks = chain_->chunks();
  while (n > 0) {
    if (chunk_index_ >= chunks.size()) fail_unexpected_end_of_data();
    size_t left = chunks[chunk_index_].size() - offset_;
    // Stepping exactly to a chunk's end moves to the next index with offset 0, so chunk() is empty
    // only at the end of the chain.
    if (n < left) {
      offset_ += n;
      consumed_ += n;
      return;
    }
    n -= left;
    consumed_ += left;
    ++chunk_index_;
    offset_ = 0;
  }
}

uint8_t ChainCursor::get_u8() {
  auto bytes = chunk();
  if (bytes.empty()) fail_unexpected_end_of_data();
  uint8_t byte = bytes[0];
  advance(1);
  return byte;
}

void ChainCursor::copy_to_slice(std::span<uint8_t> out) {
  if (out.size() > remaining()) fail_unexpected_end_of_data();
  size_t done = 0;
  // Copies at most one chunk's unread part per pass, so a read that spans k chunks takes k memcpy
  // calls.
  while (done < out.size()) {
    auto bytes = chunk();
    if (bytes.empty()) fail_unexpected_end_of_data();
    size_t take = std::min(bytes.size(), out.size() - done);
    std::memcpy(out.data() + done, bytes.data(), take);
    advance(take);
    done += take;
  }
}

std::vector<uint8_t> ChainCursor::copy_to_bytes(size_t n) {
  if (n > remaining()) fail_unexpected_end_of_data();
  std::vector<uint8_t> out(n);
  copy_to_slice(out);
  return out;
}

}  // namespace varn
