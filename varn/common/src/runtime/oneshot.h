// One-shot: a single value sent once from any thread to one receiver.
//
//   auto [tx, rx] = make_oneshot<int>();
//   std::move(tx).send(42);                              // or just drop tx
//   std::optional<int> v = co_await rx.async_receive(asio::use_awaitable);
//   if (!v) { /* the sender was dropped without sending */ }
//
// Ownership: both ends are move-only. Destroying the sender without sending
// completes the receiver with nullopt; destroying the receiver makes send fail
// (the sender can ask is_closed()). At most one receive may wait at a time.
//
// Cancellation: a cancelled receive completes with
// asio::error::operation_aborted and leaves a value that arrives later in
// place for the next receive.
#pragma once

#include <asio/async_result.hpp>
#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "varn/common/src/runtime/waiters.h"

namespace varn::runtime {

namespace detail {

template <class T>
struct OneShotState {
  using Entry = Completion<std::error_code, std::optional<T>>;

  void cancel_waiter(uint64_t id) {
    std::unique_lock lock(mutex);
    if (!waiter || waiter_id != id) return;
    Entry w = std::move(waiter);
    lock.unlock();
    std::move(w).post(asio::error::operation_aborted, std::nullopt);
  }

  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  Entry waiter;
  uint64_t waiter_id = 0;
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    OneShotSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;

  // Dropping an unsent sender completes the receiver with nullopt.
  ~OneShotSender() { finish(std::nullopt); }

  // Sends the value and uses up the sender. Returns false, dropping the value,
  // when the receiver is gone.
  bool send(T value) && { return finish(std::optional<T>(std::move(value))); }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) return false;
    auto waiter = std::move(state->waiter);
    if (!waiter) {
      state->value = std::move(value);
      return true;
    }
    lock.unlock();
    std::move(waiter).post(std::error_code(), std::move(value));
    return true;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    OneShotReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;

  // Makes send fail; aborts a receive still waiting.
  ~OneShotReceiver() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_gone = true;
    auto waiter = std::move(state_->waiter);
    std::optional<T> dropped = std::move(state_->value);  // destroyed outside the lock
    lock.unlock();
    dropped.reset();
    if (waiter) std::move(waiter).post(asio::error::operation_aborted, std::nullopt);
  }

  // Waits for the value. Completion signature
  // void(std::error_code, std::optional<T>): the value; nullopt when the
  // sender was dropped without sending, or the value was already taken;
  // operation_aborted when cancelled. Only one receive may wait at a time.
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(
        [state = state_](auto handler) { start_receive(state, std::move(handler)); }, token);
  }

  // The value if it has been sent and not yet taken.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // True once the sender has sent or been dropped.
  bool is_done() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_done;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  template <class Handler>
  static void start_receive(const std::shared_ptr<detail::OneShotState<T>>& state,
                            Handler handler) {
    using Entry = typename detail::OneShotState<T>::Entry;
    uint64_t id = detail::next_waiter_id();
    detail::cancel_on_signal(handler, state, id);
    std::unique_lock lock(state->mutex);
    assert(!state->waiter && "only one receive may wait on a one-shot");
    if (state->sender_done) {
      std::optional<T> value = std::exchange(state->value, std::nullopt);
      lock.unlock();
      Entry(std::move(handler)).post(std::error_code(), std::move(value));
      return;
    }
    state->waiter = Entry(std::move(handler));
    state->waiter_id = id;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace varn::runtime
