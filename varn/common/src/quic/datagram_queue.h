// A FIFO of datagrams bounded by their total size in bytes. A push that
// does not fit drops the oldest datagrams first, so a slow reader loses old
// voice rather than new, and a writer never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace varn::quic {

class DatagramQueue {
 public:
  explicit DatagramQueue(size_t limit_bytes) : limit_bytes_(limit_bytes) {}

  // Appends a copy of data, dropping the oldest datagrams until it fits.
  // A datagram larger than the whole limit is dropped itself. Returns the
  // number of datagrams dropped.
  size_t push(std::span<const uint8_t> data);

  // Removes and returns the oldest datagram.
  std::optional<std::vector<uint8_t>> pop();

  // The oldest datagram, which must exist.
  const std::vector<uint8_t>& front() const { return items_.front(); }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  size_t bytes() const { return bytes_; }
  size_t limit_bytes() const { return limit_bytes_; }
  void clear();

 private:
  size_t limit_bytes_;
  size_t bytes_ = 0;
  std::deque<std::vector<uint8_t>> items_;
};

}  // namespace varn::quic
