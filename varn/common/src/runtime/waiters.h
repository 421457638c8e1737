// Waiter bookkeeping shared by the runtime primitives (channel, watch,
// one-shot, async mutex).
//
// A primitive's state lives behind a std::mutex in a shared_ptr. An async
// operation that cannot complete at once parks its handler in a WaiterList as a
// type-erased Completion; whoever makes progress (a sender, an unlock, a
// dropped endpoint) takes the completion out under the lock and posts it after
// releasing the lock. Completions are always posted to the handler's associated
// executor, never invoked inline, so a handler never runs on the thread that
// happened to send, and never under a primitive's lock.
//
// Cancellation: each parked operation installs a handler on its associated
// cancellation slot. Cancelling removes the waiter from its list and completes
// it with asio::error::operation_aborted. A waiter that has already been taken
// out (an item is on its way to it) is no longer in the list, so a late
// cancellation does nothing and the item is still delivered: a cancelled wait
// either got its value or took nothing. The slot handler holds only a weak
// reference to the state, so it is harmless if it fires after completion.
//
// Thread-safety: as for any Asio operation, a cancellation signal must be
// emitted on the executor (strand) the operation was started from; the
// primitives themselves may be used from any thread.
//
// Lifetime: a parked completion holds a share of its executor's context
// (context_lifetime.h). Its executor's thread may have ended, and its context
// shut down, by the time another thread completes it (a host lookup's thread
// finishing after its pool): the handler is then dropped instead of being
// posted, and the context lives until the completion goes. A handler refused
// while the context's owner is still shutting it down is dropped on the
// owner's thread once that is over (ContextShare::post), with the
// work it keeps.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "varn/common/src/runtime/context_lifetime.h"

namespace varn::runtime::detail {

// A parked completion handler of signature void(Args...). Move-only; keeps
// outstanding work on the handler's executor until it is posted or destroyed.
template <class... Args>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  explicit Completion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Posts the handler with `args` to its associated executor and empties this
  // completion. Must not be called on an empty completion.
  void post(Args... args) && {
    auto impl = std::move(impl_);
    impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    // By reference: post() above owns the arguments, and they are moved
    // once, into the delivery.
    virtual void post(Args&&... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;

    explicit Impl(Handler h)
        : share(ContextShare::of(asio::get_associated_executor(h, asio::system_executor()))),
          work(asio::get_associated_executor(h, asio::system_executor())),
          handler(std::move(h)) {}

    void post(Args&&... args) override {
      auto executor = work.get_executor();
      // Refused once the context has shut down: the handler is dropped, and
      // its work ends only then, as finishing work touches the context too.
      share.post(executor, Delivery{std::move(work), std::move(handler),
                                    std::make_tuple(std::move(args)...)});
    }

    // The handler with its arguments, keeping the work until it has run or
    // been dropped.
    struct Delivery {
      void operator()() {
        std::apply([&](auto&&... v) { std::move(handler)(std::move(v)...); }, std::move(values));
      }

      asio::executor_work_guard<Executor> work;  // first: ends after the handler goes
      Handler handler;
      std::tuple<Args...> values;
    };

    ContextShare share;  // first: the context outlives the work and the handler
    asio::executor_work_guard<Executor> work;
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

// FIFO list of parked completions, each with an id that its cancellation
// handler uses to find it again. Not synchronised: the owning state's mutex
// guards it.
template <class... Args>
class WaiterList {
 public:
  using Entry = Completion<Args...>;

  void push(uint64_t id, Entry completion) { waiters_.push_back({id, std::move(completion)}); }

  bool empty() const noexcept { return waiters_.empty(); }
  size_t size() const noexcept { return waiters_.size(); }

  // The oldest waiter, or an empty completion when there is none.
  Entry pop_front() {
    if (waiters_.empty()) return {};
    Entry front = std::move(waiters_.front().completion);
    waiters_.pop_front();
    return front;
  }

  // The waiter with `id`, or an empty completion when it is no longer parked.
  Entry remove(uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        Entry found = std::move(it->completion);
        waiters_.erase(it);
        return found;
      }
    }
    return {};
  }

  std::vector<Entry> take_all() {
    std::vector<Entry> all;
    all.reserve(waiters_.size());
    for (auto& w : waiters_) all.push_back(std::move(w.completion));
    waiters_.clear();
    return all;
  }

 private:
  struct Waiter {
    uint64_t id;
    Entry completion;
  };
  std::deque<Waiter> waiters_;
};

// A process-wide unique waiter id.
inline uint64_t next_waiter_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Installs, on the handler's cancellation slot (if it has one), a handler that
// calls state->cancel_waiter(id) while the state is still alive. Call it before
// the waiter is parked under `id`: once parked, another thread may complete
// it, and the handler's coroutine may start its next operation on that same
// slot. Removal by id is idempotent, so a handler for an id that was never
// parked, or has completed already, does nothing.
template <class State, class Handler>
void cancel_on_signal(Handler& handler, const std::shared_ptr<State>& state, uint64_t id) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  struct OnCancel {
    std::weak_ptr<State> state;
    uint64_t id;
    void operator()(asio::cancellation_type) const {
      if (auto s = state.lock()) s->cancel_waiter(id);
    }
  };
  slot.template emplace<OnCancel>(OnCancel{state, id});
}

}  // namespace varn::runtime::detail
