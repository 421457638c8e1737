// How many unidirectional streams the server may have open towards us.
//
// Every accepted WebTransport stream holds a slot until it is dropped. The
// limit announced to QUIC grows by 10 when fewer than 11 slots are left and
// shrinks by 20 when 30 or more are unused, so a burst of peer sockets never
// waits for credit while an idle connection does not keep a large grant.
// It never grows past the transport's ceiling (kMaxUniStreamLimit): each
// open stream may hold a whole window the room has not read, and streams
// past the ceiling wait at the server until others end.
// QUIC never takes credit back: a lower limit only withholds future credit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "varn/common/src/quic/stream_limits.h"

namespace varn::webtransport {

// The incoming unidirectional stream limit of a fresh connection.
inline constexpr uint32_t kInitialUniStreamLimit = 20;
// The highest limit ever announced.
inline constexpr uint32_t kMaxUniStreamLimit = quic::kMaxIncomingUniStreams;

// The counts behind the credit; plain data.
struct UniStreamCount {
  uint32_t open = 0;                        // accepted streams not yet released
  uint32_t limit = kInitialUniStreamLimit;  // last limit announced to QUIC
  friend bool operator==(const UniStreamCount&, const UniStreamCount&) = default;
};

// One more stream is open. Returns the new limit to announce when it grows
// (limit - open <= 10 raises it by 10, up to kMaxUniStreamLimit), else
// nullopt.
std::optional<uint32_t> acquire_slot(UniStreamCount& count);
// One stream less is open (open must be above 0). Returns the new limit to
// announce when it shrinks (limit - open >= 30 lowers it by 20), else nullopt.
std::optional<uint32_t> release_slot(UniStreamCount& count);

class UniStreamSlot;

// The credit of one connection, shared by its acceptor and every accepted
// stream. Thread-safe: streams may be dropped on any thread.
class UniStreamCredit : public std::enable_shared_from_this<UniStreamCredit> {
 public:
  // `announce` is called with each new limit while the credit's lock is held,
  // so announcements reach QUIC in the order the counts changed. It must not
  // call back into this object.
  static std::shared_ptr<UniStreamCredit> create(std::function<void(uint32_t)> announce);

  // Takes a slot for a newly accepted stream; dropping the slot gives it back.
  UniStreamSlot acquire();
  UniStreamCount count() const;

 private:
  friend class UniStreamSlot;
  explicit UniStreamCredit(std::function<void(uint32_t)> announce)
      : announce_(std::move(announce)) {}
  void release();

  mutable std::mutex mutex_;
  UniStreamCount count_;
  std::function<void(uint32_t)> announce_;
};

// A held slot. Move-only. Releasing it after its credit is gone (the
// acceptor and its connection ended) does nothing.
class UniStreamSlot {
 public:
  UniStreamSlot() = default;
  UniStreamSlot(UniStreamSlot&& other) noexcept : credit_(std::move(other.credit_)) {
    other.credit_.reset();
  }
  UniStreamSlot& operator=(UniStreamSlot&& other) noexcept {
    if (this != &other) {
      release();
      credit_ = std::move(other.credit_);
      other.credit_.reset();
    }
    return *this;
  }
  UniStreamSlot(const UniStreamSlot&) = delete;
  UniStreamSlot& operator=(const UniStreamSlot&) = delete;
  ~UniStreamSlot() { release(); }

  // Gives the slot back now (at most once).
  void release();

 private:
  friend class UniStreamCredit;
  explicit UniStreamSlot(std::weak_ptr<UniStreamCredit> credit) : credit_(std::move(credit)) {}
  std::weak_ptr<UniStreamCredit> credit_;
};

}  // namespace varn::webtransport
