// Bytes of one send stream from the moment they are written until the peer
// acknowledges them. The QUIC stack keeps pointers into sent-but-unacked
// bytes for retransmission, so chunks never move once appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace varn::quic {

class SendBuffer {
 public:
  // Copies data to the end of the stream.
  void append(std::span<const uint8_t> data);

  // Bytes written but not yet handed to the transport.
  size_t unsent() const { return retained_ - sent_; }
  // Bytes written and not yet acknowledged (sent or not).
  size_t retained() const { return retained_; }

  // Fills `out` with up to out.size() spans covering the unsent bytes in
  // order; returns how many it filled.
  size_t unsent_spans(std::span<std::span<const uint8_t>> out) const;

  // The transport took the next n unsent bytes (n <= unsent()).
  void mark_sent(size_t n);

  // The peer acknowledged the oldest n retained bytes (n <= retained() - unsent()).
  void acknowledge(size_t n);

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  size_t front_skip_ = 0;  // bytes of chunks_.front() already acknowledged
  size_t retained_ = 0;
  size_t sent_ = 0;  // of retained_, how many went out
  // Where the first unsent byte is: chunks_[unsent_chunk_], at
  // unsent_offset_ (chunks_.size() and 0 when all is sent), so that a packet
  // never walks the chunks already sent.
  size_t unsent_chunk_ = 0;
  size_t unsent_offset_ = 0;
};

}  // namespace varn::quic
