// FIFO asynchronous mutex: one permit, waiters served in arrival order.
//
//   AsyncMutex mutex;
//   AsyncMutex::Guard guard = co_await mutex.async_lock(asio::use_awaitable);
//   ...                                                 // exclusive section
//   // guard's destructor unlocks (or hands the permit to the next waiter)
//
// Unlocking hands the permit straight to the oldest waiter, so a later
// arrival never overtakes a waiting one. Copies of an AsyncMutex share the
// same permit. A guard keeps the mutex alive; locking and unlocking may happen
// on any thread.
//
// Cancellation: a lock whose cancellation slot fires while it is still queued
// completes with asio::error::operation_aborted and an empty guard, and leaves
// the queue. If the permit was already handed to it, it completes with the
// guard; dropping that guard passes the permit on, so a cancelled waiter never
// leaves the mutex locked.
#pragma once

#include <asio/async_result.hpp>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "varn/common/src/runtime/waiters.h"

namespace varn::runtime {

class AsyncMutex {
 public:
  class Guard;

  AsyncMutex() : state_(std::make_shared<State>()) {}

  // Waits for the permit. Completion signature void(std::error_code, Guard):
  // an owning guard; operation_aborted with an empty guard when cancelled.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, Guard)>(
        [state = state_](auto handler) { start_lock(state, std::move(handler)); }, token);
  }

  // The permit if it is free and nobody is waiting, else an empty guard.
  Guard try_lock();

  // True while some guard holds the permit (a snapshot).
  bool is_locked() const;

 private:
  struct State;
  template <class Handler>
  static void start_lock(const std::shared_ptr<State>& state, Handler handler);

  std::shared_ptr<State> state_;
};

// Owns the permit while non-empty. Move-only.
class AsyncMutex::Guard {
 public:
  Guard() = default;
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&& other) noexcept {
    Guard gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~Guard() { unlock(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Releases the permit now: to the oldest waiter if there is one.
  void unlock();

 private:
  friend class AsyncMutex;
  explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

struct AsyncMutex::State {
  void cancel_waiter(uint64_t id) {
    std::unique_lock lock(mutex);
    auto waiter = waiters.remove(id);
    lock.unlock();
    if (waiter) std::move(waiter).post(asio::error::operation_aborted, Guard());
  }

  std::mutex mutex;
  bool locked = false;
  detail::WaiterList<std::error_code, Guard> waiters;
};

inline void AsyncMutex::Guard::unlock() {
  auto state = std::move(state_);
  if (!state) return;
  std::unique_lock lock(state->mutex);
  auto next = state->waiters.pop_front();
  if (!next) {
    state->locked = false;
    return;
  }
  lock.unlock();
  // The permit passes on without ever becoming free.
  std::move(next).post(std::error_code(), Guard(std::move(state)));
}

inline bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

inline AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return Guard();
  state_->locked = true;
  return Guard(state_);
}

template <class Handler>
void AsyncMutex::start_lock(const std::shared_ptr<State>& state, Handler handler) {
  using Entry = detail::Completion<std::error_code, Guard>;
  uint64_t id = detail::next_waiter_id();
  detail::cancel_on_signal(handler, state, id);
  std::unique_lock lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
    lock.unlock();
    Entry(std::move(handler)).post(std::error_code(), Guard(state));
    return;
  }
  state->waiters.push(id, Entry(std::move(handler)));
}

}  // namespace varn::runtime
