// Batched UDP I/O on a connected socket (recvmmsg, sendmmsg): a burst of
// datagrams costs one system call each way instead of one per datagram.
// Neither call ever waits.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace varn::quic {

// Most datagrams one call takes or hands over.
inline constexpr size_t kUdpBatchDatagrams = 16;

class UdpReceiveBatch {
 public:
  // Every UDP payload fits, so nothing is ever cut short.
  static constexpr size_t kDatagramBytes = 65536;

  // Reads up to kUdpBatchDatagrams datagrams already queued on `fd` and
  // returns how many. 0 when none is queued, or when the call reports an
  // error: a connected UDP socket reports ICMP errors this way, and
  // port_unreachable() tells whether the last call reported the peer's
  // port unreachable.
  size_t receive(int fd);
  bool port_unreachable() const { return port_unreachable_; }
  // The i-th datagram of the last receive().
  std::span<const uint8_t> datagram(size_t i) const;

 private:
  // Allocated on first use and never cleared: only the bytes datagrams
  // occupy are ever touched.
  std::unique_ptr<uint8_t[]> bytes_;
  std::array<mmsghdr, kUdpBatchDatagrams> headers_{};
  std::array<iovec, kUdpBatchDatagrams> vecs_{};
  bool port_unreachable_ = false;
};

// The calling thread's receive batch. Connections driven on one thread can
// share it: each consumes what it read before any other code runs.
UdpReceiveBatch& thread_receive_batch();

// Sends `packets` (at most kUdpBatchDatagrams) in order. A full socket
// buffer drops the rest, and a packet the kernel refuses is skipped: QUIC's
// loss recovery resends what matters. Returns how many sends reported the
// peer's port unreachable (an earlier ICMP error on the connected socket).
size_t send_batch(int fd, std::span<const std::span<const uint8_t>> packets);

}  // namespace varn::quic
