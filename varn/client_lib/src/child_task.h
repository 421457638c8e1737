// Racing several waits inside one coroutine of the pool thread.
//
// A coroutine that must react to whichever of several things happens first
// (a command, a connect attempt, a session event) starts each as a
// ChildTask and waits on their shared Notifier. Every child records its
// outcome, a failure included, as a value in its own slot, so a child that
// ends quickly is seen at once and nothing one child produced is lost while
// the coroutine deals with another. Everything here runs on the pool
// thread; only a canceller may be handed elsewhere, through the pool
// runtime.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace varn::client {

// Wakes the one coroutine that waits on it. A wake-up given while nobody
// waits is kept for the next wait.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() {
    woken_ = true;
    timer_.cancel();
  }

  // True when woken; false when the waiting coroutine itself was cancelled
  // (its next wait would throw).
  asio::awaitable<bool> wait() {
    if (!woken_) {
      std::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return std::exchange(woken_, false);
  }

 private:
  asio::steady_timer timer_;
  bool woken_ = false;
};

template <class T>
class ChildTask {
 public:
  // Starts `task` on `executor`; when it ends, its value is kept here and
  // `notifier` is woken.
  ChildTask(const asio::any_io_executor& executor, asio::awaitable<T> task,
            std::shared_ptr<Notifier> notifier)
      : state_(std::make_shared<State>(std::move(notifier))) {
    asio::co_spawn(
        executor, to_optional(std::move(task)),
        asio::bind_cancellation_slot(state_->cancel.slot(),
                                     [state = state_](std::exception_ptr, std::optional<T> value) {
                                       state->value = std::move(value);
                                       state->done = true;
                                       state->notifier->notify();
                                     }));
  }
  ChildTask(ChildTask&&) noexcept = default;
  ChildTask& operator=(ChildTask&&) noexcept = default;

  bool done() const { return state_->done; }

  // The task's value once done; none when it ended by an exception (it was
  // cancelled) or the value was taken already.
  std::optional<T> take() { return std::exchange(state_->value, std::nullopt); }

  // Asks the task to stop where it waits; it still ends by itself, and done()
  // tells when.
  void cancel() { cancel_state(*state_); }

  // cancel() for another owner: does nothing once the task has ended or
  // every ChildTask of it is gone. Must be called on the task's executor.
  std::function<void()> canceller() const {
    return [weak = std::weak_ptr<State>(state_)] {
      if (auto state = weak.lock()) cancel_state(*state);
    };
  }

 private:
  struct State {
    explicit State(std::shared_ptr<Notifier> n) : notifier(std::move(n)) {}
    std::shared_ptr<Notifier> notifier;
    asio::cancellation_signal cancel;
    std::optional<T> value;
    bool done = false;
  };

  static void cancel_state(State& state) {
    if (!state.done) state.cancel.emit(asio::cancellation_type::terminal);
  }

  // co_spawn hands a default value to its handler when the task throws,
  // which T need not have.
  static asio::awaitable<std::optional<T>> to_optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  std::shared_ptr<State> state_;
};

// Waits until `child` has ended.
template <class T>
asio::awaitable<void> wait_done(const ChildTask<T>& child, Notifier& notifier) {
  while (!child.done()) co_await notifier.wait();
}

}  // namespace varn::client
