#include "varn/client_lib/src/socket/unread_bytes.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <utility>

#include "varn/client_lib/src/connection_pool/connection_pool.h"

namespace varn::client {

std::shared_ptr<UnreadBytes::Share> UnreadBytes::add(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    unread_ += bytes;
  }
  return std::make_shared<Share>(shared_from_this(), bytes);
}

uint64_t UnreadBytes::count() const {
  std::lock_guard lock(mutex_);
  return unread_;
}

bool UnreadBytes::has_room(uint64_t assembling) const {
  std::lock_guard lock(mutex_);
  return has_room_locked(assembling);
}

bool UnreadBytes::has_room_locked(uint64_t assembling) const {
  return unread_ == 0 || unread_ + assembling < limit_;
}

asio::awaitable<void> UnreadBytes::wait_for_room(uint64_t assembling) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto wake =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      if (has_room_locked(assembling)) co_return;
      waiters_.push_back(Waiter{wake, assembling});
    }
    // Cancelled by release(): look again.
    std::error_code cancelled;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

void UnreadBytes::release(uint64_t bytes) {
  std::vector<std::weak_ptr<asio::steady_timer>> woken;
  {
    std::lock_guard lock(mutex_);
    assert(unread_ >= bytes);
    unread_ -= bytes;
    std::erase_if(waiters_, [&](const Waiter& waiter) {
      if (!has_room_locked(waiter.assembling)) return false;
      woken.push_back(waiter.wake);
      return true;
    });
  }
  if (woken.empty()) return;
  // A pool that is gone has dropped its waiting readers already.
  if (auto pool = pool_.lock()) {
    pool->runtime().post([woken = std::move(woken)] {
      for (const auto& wake : woken) {
        if (auto timer = wake.lock()) timer->cancel();
      }
    });
  }
}

}  // namespace varn::client
