// Multi-producer channel for Asio coroutines, unbounded or holding at most
// a given number of items (a full bounded channel drops its oldest item).
//
//   auto [tx, rx] = make_channel<std::string>();
//   tx.send("hello");                                   // any thread, never blocks
//   std::optional<std::string> item = co_await rx.async_receive(asio::use_awaitable);
//   if (!item) { /* ended: every sender is gone and the queue is drained */ }
//
// Items arrive in the order they were sent (per sender, and globally in the
// order the sends took the channel's lock). Concurrent receives are served
// one item each, in the order they started waiting.
//
// Ownership: Sender is copyable; each copy counts as a sender. The channel
// "ends" for the receiver when the last Sender is destroyed and every queued
// item has been received. Receiver is move-only; destroying it (or calling
// close()) makes further sends fail, and destroying it also drops the queue
// and aborts receives still waiting.
//
// Cancellation: a receive whose cancellation slot fires while it is still
// waiting completes with asio::error::operation_aborted and takes no item. An
// item already handed to it is delivered regardless, so no item is lost.
//
// Bounded (make_channel(capacity)): a send to a full queue drops the oldest
// queued item and counts it (Receiver::dropped()); sends never wait, so a
// consumer that falls behind gets the newest items. For data that is worth
// less with age, such as voice.
//
// Readiness without a receive: notify_when_ready() arranges a one-shot call on
// the producer's thread when an item is queued or the channel ends, leaving
// the item in the queue. A consumer that pulls with try_receive() (from a
// thread of its own choosing) uses it to learn when to look again.
#pragma once

#include <asio/async_result.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "varn/base/src/result.h"
#include "varn/common/src/runtime/waiters.h"

namespace varn::runtime {

enum class TryReceiveError {
  kEmpty,  // no item right now; senders remain
  kEnded,  // every sender is gone and the queue is drained
};

inline std::string_view to_string(TryReceiveError e) {
  return e == TryReceiveError::kEmpty ? "channel is empty" : "channel has ended";
}

namespace detail {

template <class T>
struct ChannelState {
  // Receivers complete with (no error, item) or (no error, nullopt) for
  // "ended", or (operation_aborted, nullopt) when cancelled.
  using Waiters = WaiterList<std::error_code, std::optional<T>>;

  void cancel_waiter(uint64_t id) {
    std::unique_lock lock(mutex);
    auto waiter = receivers.remove(id);
    lock.unlock();
    if (waiter) std::move(waiter).post(asio::error::operation_aborted, std::nullopt);
  }

  // No further item can be queued.
  bool no_more_items() const { return senders == 0 || closed; }

  std::mutex mutex;
  std::deque<T> items;  // invariant: items is empty whenever receivers is not
  Waiters receivers;
  std::function<void()> on_ready;  // armed only while items is empty and more may come
  size_t senders = 1;
  bool closed = false;         // the receiving side refuses further sends
  size_t capacity = SIZE_MAX;  // items kept at most; the oldest goes first
  uint64_t dropped = 0;        // items dropped for capacity
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// Creates a channel with one sender and its receiver; it keeps at most
// `capacity` queued items (> 0), dropping the oldest for a new one.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = SIZE_MAX);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value` (or hands it straight to the oldest waiting receive);
  // a full bounded channel drops its oldest item for it. Never blocks.
  // Returns false, dropping the value, when the receiver is closed or gone,
  // or when this sender was moved from.
  bool send(T value) {
    if (!state_) return false;
    std::optional<T> oldest;  // destroyed outside the lock
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return false;
    auto waiter = state_->receivers.pop_front();
    if (!waiter) {
      if (state_->items.size() >= state_->capacity) {
        oldest.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        ++state_->dropped;
      }
      state_->items.push_back(std::move(value));
      auto on_ready = std::exchange(state_->on_ready, nullptr);
      lock.unlock();
      if (on_ready) on_ready();
      return true;
    }
    lock.unlock();
    std::move(waiter).post(std::error_code(), std::optional<T>(std::move(value)));
    return true;
  }

  // True when sends can no longer succeed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders != 0 || state_->closed) return;
    // Only an empty queue can have waiters; they all see the end now.
    auto waiters = state_->receivers.take_all();
    auto on_ready = std::exchange(state_->on_ready, nullptr);
    lock.unlock();
    for (auto& w : waiters) std::move(w).post(std::error_code(), std::nullopt);
    if (on_ready) on_ready();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Drops queued items, refuses further sends and aborts waiting receives.
  ~Receiver() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    std::deque<T> dropped = std::move(state_->items);  // destroyed outside the lock
    auto waiters = state_->receivers.take_all();
    auto on_ready = std::exchange(state_->on_ready, nullptr);  // never called
    lock.unlock();
    dropped.clear();
    for (auto& w : waiters) std::move(w).post(asio::error::operation_aborted, std::nullopt);
  }

  // Waits for the next item. Completion signature
  // void(std::error_code, std::optional<T>): an item; nullopt once the channel
  // has ended (and again on every later call); operation_aborted with nullopt
  // when the wait was cancelled before an item reached it.
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(
        [state = state_](auto handler) { start_receive(state, std::move(handler)); }, token);
  }

  // Takes the next item without waiting, or says why there is none.
  Result<T, TryReceiveError> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return Fail(state_->no_more_items() ? TryReceiveError::kEnded : TryReceiveError::kEmpty);
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // Refuses further sends; items already queued can still be received, after
  // which the channel has ended.
  void close() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    if (!state_->items.empty()) return;
    auto waiters = state_->receivers.take_all();
    auto on_ready = std::exchange(state_->on_ready, nullptr);
    lock.unlock();
    for (auto& w : waiters) std::move(w).post(std::error_code(), std::nullopt);
    if (on_ready) on_ready();
  }

  // Arranges for `notify` to be called once, when an item is queued or the
  // channel ends, on the thread that did so (a sender's thread, or this
  // receiver's for close()) after the channel's lock is released: it must be
  // quick and must not block. Returns false, keeping nothing, when an item is
  // queued already or the channel has ended: look with try_receive() instead.
  // A later call replaces a notification that has not fired; destroying the
  // receiver drops it unfired.
  bool notify_when_ready(std::function<void()> notify) {
    std::unique_lock lock(state_->mutex);
    if (!state_->items.empty() || state_->no_more_items()) return false;
    auto replaced = std::exchange(state_->on_ready, std::move(notify));
    lock.unlock();
    return true;
  }

  // Number of queued items (a snapshot).
  size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Items a bounded channel has dropped to make room (a snapshot).
  uint64_t dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  template <class Handler>
  static void start_receive(const std::shared_ptr<detail::ChannelState<T>>& state,
                            Handler handler) {
    uint64_t id = detail::next_waiter_id();
    detail::cancel_on_signal(handler, state, id);
    std::unique_lock lock(state->mutex);
    if (!state->items.empty()) {
      std::optional<T> item(std::move(state->items.front()));
      state->items.pop_front();
      lock.unlock();
      detail::Completion<std::error_code, std::optional<T>>(std::move(handler))
          .post(std::error_code(), std::move(item));
      return;
    }
    if (state->no_more_items()) {
      lock.unlock();
      detail::Completion<std::error_code, std::optional<T>>(std::move(handler))
          .post(std::error_code(), std::nullopt);
      return;
    }
    state->receivers.push(
        id, detail::Completion<std::error_code, std::optional<T>>(std::move(handler)));
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  assert(capacity > 0);
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace varn::runtime
