// What the kernel said about a connect attempt's path. A time limit that
// gives up on the attempt reads it, so that its text can tell a server
// that stays silent from a port nothing listens on.
#pragma once

#include <atomic>

namespace varn::quic {

// Shared between the connections of one connect attempt and whoever gives
// up on the attempt; any thread.
class PathReports {
 public:
  // The connected socket reported the peer's port unreachable (an ICMP
  // error). Anyone on the path can forge one, so it stops nothing: it is
  // only told.
  void port_unreachable() { port_unreachable_.store(true, std::memory_order_relaxed); }
  bool port_unreachable_reported() const {
    return port_unreachable_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> port_unreachable_{false};
};

}  // namespace varn::quic
