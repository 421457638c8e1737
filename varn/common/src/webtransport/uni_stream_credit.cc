/*
 * Tracks how many incoming unidirectional streams are open against the limit announced to the
 * transport. acquire_slot and release_slot are plain arithmetic on UniStreamCount. UniStreamCredit
 * runs them under a mutex and passes each changed limit to announce_, and each UniStreamSlot gives
 * its count back through a weak handle when it is released or destroyed.
 */
#include "varn/common/src/webtransport/uni_stream_credit.h"

#include <algorithm>
#include <cassert>

namespace varn::webtransport {
namespace {

constexpr uint32_t kRaiseWhenFreeAtMost = 10;
constexpr uint32_t kRaiseBy = 10;
constexpr uint32_t kLowerWhenFreeAtLeast = 30;
constexpr uint32_t kLowerBy = 20;

}  // namespace

std::optional<uint32_t> acquire_slot(UniStreamCount& count) {
  ++count.open;
  // QUIC lets no more streams open than the limit, so the difference cannot
  // wrap.
  if (count.limit - count.open > kRaiseWhenFreeAtMost || count.limit >= kMaxUniStreamLimit) {
    return std::nullopt;
  }
  // For example, at a limit of 20, a tenth open stream leaves 10 free, so the limit rises to 30.
  count.limit = std::min(count.limit + kRaiseBy, kMaxUniStreamLimit);
  return count.limit;
}

std::optional<uint32_t> release_slot(UniStreamCount& count) {
  assert(count.open > 0);
  --count.open;
  // For example, at a limit of 30 with the last stream released, 30 are free, so the limit falls
  // to 10.
  if (count.limit - count.open < kLowerWhenFreeAtLeast) return std::nullopt;
  count.limit -= kLowerBy;
  return count.limit;
}

std::shared_ptr<UniStreamCredit> UniStreamCredit::create(std::function<void(uint32_t)> announce) {
  return std::shared_ptr<UniStreamCredit>(new UniStreamCredit(std::move(announce)));
}

UniStreamSlot UniStreamCredit::acquire() {
  std::lock_guard lock(mutex_);
  if (auto limit = acquire_slot(count_)) announce_(*limit);
  return UniStreamSlot(weak_from_this());
}

UniStreamCount UniStreamCredit::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void UniStreamCredit::release() {
  std::lock_guard lock(mutex_);
  if (auto limit = release_slot(count_)) announce_(*limit);
}

void UniStreamSlot::release() {
  std::shared_ptr<UniStreamCredit> credit = credit_.lock();
  // The handle is cleared before releasing, so a second release() or the destructor afterwards
  // gives nothing back twice.
  credit_.reset();
  if (credit) credit->release();
}

}  // namespace varn::webtransport
