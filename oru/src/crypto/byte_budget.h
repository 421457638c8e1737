// A total of bytes that many holders draw on, each holding its share until
// it lets go.
//
// The receiver keeps the last user-data frame of every peer whose frame did
// not open, so that a password change can try it again. Any server can name
// as many peers as it likes with frames nobody can open; one budget for all
// of them keeps that memory bounded whatever the count. A frame that does
// not fit is not kept: its peer is reported as before, and only a later
// password change cannot open it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace oru::crypto {

// 8 MiB: a thousand peers with 8 KiB of user data each, far more than any
// real room's user data under a password it does not share.
inline constexpr size_t kStoredFrameBudget = size_t{8} << 20;

// One holder's share; gives its bytes back when destroyed. Move-only.
class ByteCharge {
 public:
  ByteCharge(ByteCharge&& other) noexcept;
  ByteCharge& operator=(ByteCharge&& other) noexcept;
  ByteCharge(const ByteCharge&) = delete;
  ByteCharge& operator=(const ByteCharge&) = delete;
  ~ByteCharge();

  size_t bytes() const { return bytes_; }

 private:
  friend class ByteBudget;
  ByteCharge(std::shared_ptr<size_t> used, size_t bytes);
  void give_back();

  std::shared_ptr<size_t> used_;  // the budget's total; shared so either may go first
  size_t bytes_ = 0;
};

// Not thread-safe: the owner serialises (the binding mutex does).
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit = kStoredFrameBudget);

  // A share of `bytes` when the total stays within the limit, else none.
  std::optional<ByteCharge> charge(size_t bytes);

  size_t used() const { return *used_; }

 private:
  size_t limit_;
  std::shared_ptr<size_t> used_;
};

}  // namespace oru::crypto
