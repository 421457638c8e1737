/*
 * Batches UDP reads and writes through recvmmsg and sendmmsg without blocking. A receive batch
 * gives each datagram its own 64 KiB slot, and datagram(i) views slot i with the length the kernel
 * stored; that view stays valid only until the next receive on the same batch.
 */
#include "varn/common/src/quic/udp_batch.h"

#include <cassert>
#include <cerrno>

#include "varn/base/src/log.h"

namespace varn::quic {

size_t UdpReceiveBatch::receive(int fd) {
  if (!bytes_) bytes_.reset(new uint8_t[kUdpBatchDatagrams * kDatagramBytes]);
  for (size_t i = 0; i < kUdpBatchDatagrams; ++i) {
    vecs_[i] = {bytes_.get() + i * kDatagramBytes, kDatagramBytes};
    // The headers are rebuilt on every call because recvmmsg writes msg_len and other fields into
    // them.
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &vecs_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(fd, headers_.data(), kUdpBatchDatagrams, MSG_DONTWAIT, nullptr);
  // The flag is recomputed on every call, so it reflects only the latest receive.
  port_unreachable_ = got < 0 && errno == ECONNREFUSED;
  return got > 0 ? static_cast<size_t>(got) : 0;
}

std::span<const uint8_t> UdpReceiveBatch::datagram(size_t i) const {
  return {bytes_.get() + i * kDatagramBytes, headers_[i].msg_len};
}

UdpReceiveBatch& thread_receive_batch() {
  thread_local UdpReceiveBatch batch;
  return batch;
}

size_t send_batch(int fd, std::span<const std::span<const uint8_t>> packets) {
  assert(packets.size() <= kUdpBatchDatagrams);
  std::array<mmsghdr, kUdpBatchDatagrams> headers{};
  std::array<iovec, kUdpBatchDatagrams> vecs{};
  for (size_t i = 0; i < packets.size(); ++i) {
    vecs[i] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
    headers[i].msg_hdr.msg_iov = &vecs[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  size_t sent = 0;
  size_t refused = 0;
  while (sent < packets.size()) {
    // Each retry starts at the first unsent header, so if 10 of 16 packets go out, the next call
    // sends the last 6.
    int rv = ::sendmmsg(fd, headers.data() + sent, static_cast<unsigned>(packets.size() - sent),
                        MSG_DONTWAIT);
    if (rv > 0) {
      sent += static_cast<size_t>(rv);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == ECONNREFUSED) {
      ++refused;
    } else {
      log::debug("quic.send_failed", {{"errno", errno}});
    }
    ++sent;  // that one is lost; the rest may still go
  }
  return refused;
}

}  // namespace varn::quic
