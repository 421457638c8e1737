/*
 * ByteBudget hands out ByteCharges. Each adds its size to one shared counter and takes it off
 * again when destroyed or moved over. The counter lives in a shared_ptr, so a charge may outlive
 * its budget.
 */
#include "oru/src/crypto/byte_budget.h"

#include <utility>

namespace oru::crypto {

ByteCharge::ByteCharge(std::shared_ptr<size_t> used, size_t bytes)
    : used_(std::move(used)), bytes_(bytes) {
  *used_ += bytes_;
}

ByteCharge::ByteCharge(ByteCharge&& other) noexcept
    : used_(std::move(other.used_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteCharge& ByteCharge::operator=(ByteCharge&& other) noexcept {
  if (this != &other) {
    // This charge's own bytes are returned before it takes over the other's.
    give_back();
    used_ = std::move(other.used_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteCharge::~ByteCharge() {
  give_back();
}

void ByteCharge::give_back() {
  if (used_) *used_ -= bytes_;
  used_.reset();
  bytes_ = 0;
}

ByteBudget::ByteBudget(size_t limit) : limit_(limit), used_(std::make_shared<size_t>(0)) {}

std::optional<ByteCharge> ByteBudget::charge(size_t bytes) {
  // Written as a subtraction: charge never lets used exceed limit, so limit_ - *used_ cannot wrap,
  // while *used_ + bytes could. For example, with limit 100 and used 90, a charge of 10 fits and
  // 11 does not.
  if (bytes > limit_ - *used_) return std::nullopt;
  return ByteCharge(used_, bytes);
}

}  // namespace oru::crypto
