// Watch: the latest value of something, with change notification.
//
//   auto [tx, rx] = make_watch<State>(State::kPending);
//   tx.send(State::kJoined);                             // any thread
//   State now = rx.get_and_update();                     // marks this version seen
//   bool changed = co_await rx.async_changed(asio::use_awaitable);
//   if (!changed) { /* sender gone and nothing newer to see */ }
//
// Every send replaces the value and increases a version counter. Each
// receiver remembers the version it has seen; async_changed completes when the
// watch holds a newer version. Any number of receivers (copies, or
// WatchSender::subscribe) and any number of concurrent waits are allowed; each
// send wakes them all. Intermediate values may be skipped: a receiver sees the
// latest value, not every value.
//
// Ownership: WatchSender is move-only; when it is destroyed the watch is
// closed and waiting receivers complete with false. Receivers keep the last
// value readable after that.
//
// Cancellation: a cancelled async_changed completes with
// asio::error::operation_aborted and changes nothing.
#pragma once

#include <asio/async_result.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "varn/common/src/runtime/waiters.h"

namespace varn::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  void cancel_waiter(uint64_t id) {
    std::unique_lock lock(mutex);
    auto waiter = waiters.remove(id);
    lock.unlock();
    if (waiter) std::move(waiter).post(asio::error::operation_aborted, false);
  }

  // Completes every waiter with `changed`; releases `lock` before posting.
  void wake_all(std::unique_lock<std::mutex> lock, bool changed) {
    auto all = waiters.take_all();
    lock.unlock();
    for (auto& w : all) std::move(w).post(std::error_code(), changed);
  }

  std::mutex mutex;
  T value;
  uint64_t version = 0;
  bool sender_alive = true;
  WaiterList<std::error_code, bool> waiters;
};

}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

// Creates a watch holding `initial` (version 0) and a receiver that has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  // Closes the watch: waiting receivers complete with false.
  ~WatchSender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake_all(std::move(lock), false);
  }

  // Replaces the value, increases the version and wakes every waiter.
  void send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all(std::move(lock), true);
  }

  // A copy of the current value.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // Copies share the watch and start from the version the original has seen.
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T get_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_version_ = state_->version;
    return state_->value;
  }

  // True when the watch holds a value this receiver has not marked seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_version_;
  }

  // True once the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

  // Waits until the watch holds a version newer than the one this receiver
  // has seen. Completion signature void(std::error_code, bool): true for a
  // newer value (at once if there already is one); false when the sender is
  // gone with nothing newer to see; operation_aborted when cancelled. It does
  // not mark the new value seen: call get_and_update() to read it.
  template <class CompletionToken>
  auto async_changed(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, bool)>(
        [state = state_, seen = seen_version_](auto handler) {
          start_wait(state, seen, std::move(handler));
        },
        token);
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, uint64_t seen)
      : state_(std::move(state)), seen_version_(seen) {}

  template <class Handler>
  static void start_wait(const std::shared_ptr<detail::WatchState<T>>& state, uint64_t seen,
                         Handler handler) {
    uint64_t id = detail::next_waiter_id();
    detail::cancel_on_signal(handler, state, id);
    std::unique_lock lock(state->mutex);
    if (state->version != seen || !state->sender_alive) {
      bool changed = state->version != seen;
      lock.unlock();
      detail::Completion<std::error_code, bool>(std::move(handler))
          .post(std::error_code(), changed);
      return;
    }
    state->waiters.push(id, detail::Completion<std::error_code, bool>(std::move(handler)));
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_version_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace varn::runtime
