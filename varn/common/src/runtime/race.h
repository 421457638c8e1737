// Waiting for the first of several things inside one coroutine: the one race
// of the networking code.
//
// A coroutine that must react to whichever of several things happens first
// (a command, a connect attempt, a session event, a time limit) starts each
// as a ChildTask and waits on their shared Notifier, or on the Notifier with a
// deadline. The rules:
// - The first *outcome* wins: every child records its outcome, a failure
//   included, as a value in its own slot, so a child that fails quickly is
//   seen at once (asio's awaitable operator|| would wait for a success).
// - Nothing is lost: what a child produced stays in its slot until taken,
//   while the coroutine deals with another.
// - Cancellation is cooperative: cancel() asks a child to stop where it
//   waits; it still ends by itself, and done() tells when.
// A Notifier keeps one timer for its whole life, so a wait, with or without
// a deadline, creates none. Everything here runs on one executor (the pool
// thread); only a canceller may be handed elsewhere, through the pool
// runtime.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace varn::runtime {

// co_spawn hands its handler a default-constructed value when the body
// throws, which T need not have; the optional gives "no value" instead.
template <class T>
asio::awaitable<std::optional<T>> to_optional(asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

// Wakes the one coroutine that waits on it. A wake-up given while nobody
// waits is kept for the next wait.
class Notifier {
 public:
  using Clock = asio::steady_timer::clock_type;

  enum class Wake {
    kWoken,
    kDeadline,   // the deadline passed first
    kCancelled,  // the waiting coroutine itself was cancelled (its next wait would throw)
  };

  explicit Notifier(const asio::any_io_executor& executor)
      : timer_(executor, Clock::time_point::max()) {}

  void notify() {
    woken_ = true;
    timer_.cancel();
  }

  // True when woken; false when the waiting coroutine itself was cancelled.
  asio::awaitable<bool> wait() {
    co_return co_await wait_until(Clock::time_point::max()) == Wake::kWoken;
  }

  // Waits for a wake-up until `deadline`. A wake-up kept from before, or
  // given together with the deadline, counts as woken.
  asio::awaitable<Wake> wait_until(Clock::time_point deadline) {
    if (!woken_) {
      timer_.expires_at(deadline);
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      timer_.expires_at(Clock::time_point::max());
      if (!woken_) co_return ec ? Wake::kCancelled : Wake::kDeadline;
    }
    woken_ = false;
    co_return Wake::kWoken;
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
        executor, keep_value(state_, std::move(task)),
        asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr) {
          state->done = true;
          state->notifier->notify();
        }));
  }
  ChildTask(ChildTask&&) noexcept = default;
  ChildTask& operator=(ChildTask&&) noexcept = default;

  bool done() const { return state_->done; }

  // The task's value once done; none when it ended by an exception (it was
  // cancelled) or the value was taken already.
  std::optional<T> take() {
    if (!state_->done) return std::nullopt;
    return std::exchange(state_->value, std::nullopt);
  }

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

  // The value goes to the state from inside the task rather than through
  // co_spawn's handler: a handler taking a value is also handed one made up
  // when the task throws, an empty optional here, whose destruction GCC 12
  // takes for a read of uninitialised memory wherever it is inlined.
  static asio::awaitable<void> keep_value(std::shared_ptr<State> state, asio::awaitable<T> task) {
    state->value = co_await std::move(task);
  }

  static void cancel_state(State& state) {
    if (!state.done) state.cancel.emit(asio::cancellation_type::terminal);
  }

  std::shared_ptr<State> state_;
};

// Waits until `child` has ended.
template <class T>
asio::awaitable<void> wait_done(const ChildTask<T>& child, Notifier& notifier) {
  while (!child.done()) co_await notifier.wait();
}

// A race of `task` with a timer: the task's value, or nullopt when `limit`
// passed first; the task is then cancelled (terminal cancellation) and left
// to unwind on its own. A task that ends by an exception also gives nullopt,
// and one that ends as the limit passes gives its value. Cancelling the
// caller cancels the task.
template <class T>
asio::awaitable<std::optional<T>> with_time_limit(asio::awaitable<T> task,
                                                  std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = Notifier::Clock::now() + limit;
  auto notifier = std::make_shared<Notifier>(executor);
  ChildTask<T> child(executor, std::move(task), notifier);
  while (!child.done()) {
    if (co_await notifier->wait_until(deadline) != Notifier::Wake::kWoken && !child.done()) {
      child.cancel();
      co_return std::nullopt;
    }
  }
  co_return child.take();
}

}  // namespace varn::runtime
