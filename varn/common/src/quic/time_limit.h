// Runs an awaitable under a time limit, cancelling it when the limit passes.
#pragma once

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
#include <memory>
#include <optional>

namespace varn::quic {

// Returns the task's value, or nullopt when `limit` passed first; the task is
// then cancelled (terminal cancellation) and left to unwind on its own. A
// task that ends by an exception also gives nullopt. Cancelling the caller
// cancels the task.
template <class T>
asio::awaitable<std::optional<T>> with_time_limit(asio::awaitable<T> task,
                                                  std::chrono::milliseconds limit) {
  struct State {
    State(const asio::any_io_executor& ex, std::chrono::milliseconds limit) : timer(ex, limit) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    std::optional<T> result;
    bool done = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex, limit);
  // co_spawn hands over a default-constructed value on failure, which T
  // need not have; optional<T> does.
  auto as_optional = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  asio::co_spawn(ex, as_optional(std::move(task)),
                 asio::bind_cancellation_slot(state->cancel.slot(),
                                              [state](std::exception_ptr, std::optional<T> value) {
                                                state->done = true;
                                                state->result = std::move(value);
                                                state->timer.cancel();
                                              }));
  asio::error_code ec;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->done) {
    state->cancel.emit(asio::cancellation_type::terminal);
    co_return std::nullopt;
  }
  co_return std::move(state->result);
}

}  // namespace varn::quic
