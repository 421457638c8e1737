// The receiving end of one of a room's streams, as __anext__ sees it.
//
//   auto state = std::make_shared<StreamState<Datagram>>(std::move(receiver));
//   PyObject* future = spawn_stream_anext(state, [](Datagram datagram) -> PyObject* {
//     return wrap(std::move(datagram)).release();
//   });
//
// Every stream object of one room and kind shares the state. Each __anext__
// queues its caller and returns a future of the running loop. Callers are
// served in call order, one item each, items in the channel's order; once
// the channel has ended (every sender gone, every item taken) each caller
// gets StopAsyncIteration.
//
// Delivery: a caller's item is taken, converted and set on its future only on
// the thread of the caller's loop, with the interpreter lock held, by
// - the call itself: an item that is already queued is converted at once and
//   the future comes back resolved;
// - a wake-up of the loop: when the caller at the front finds the channel
//   empty, the stream arms the channel's one-shot ready notification, whose
//   call on the producer's thread posts to the loop's LoopWaker; the loop then
//   serves its callers from whatever is queued.
// Producers touch only the channel; no thread but a loop's takes the
// interpreter lock for a stream, and no native lock is held while Python code
// runs.
//
// Cancellation: a future is cancelled on its own loop's thread, the thread
// that serves it, and an item is taken only for a future that is still
// pending. If the future stops being pending while its item is converted
// (only code run by the conversion can do that), the converted value goes to
// the next caller. So a cancelled __anext__ never takes an item, whenever the
// cancellation comes; it leaves the queue.
//
// Ownership: always held by shared_ptr. The state holds Python objects (the
// callers' futures), so release it with the interpreter lock held. It keeps
// itself alive while callers wait, so an awaited future is served even after
// every stream object is gone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "python/bridge/awaitable.h"
#include "python/bridge/loop_waker.h"
#include "python/ref.h"
#include "varn/common/src/runtime/channel.h"

namespace kavo::py::bridge {
namespace detail {

// What a caller's future gets: a value, or an exception to raise.
struct Outcome {
  Ref value;
  bool is_error = false;
};

// The outcome of a converter's result (a new reference, or null with the
// Python exception set; null without one is an internal failure).
Outcome outcome_of(PyObject* converted);

// The panic exception (awaitable_panic_type) carrying `message`.
Outcome panic_outcome(const std::string& message);

// A new StopAsyncIteration to raise.
Outcome ended_outcome();

// A new future of `loop`, or null with an exception set.
Ref create_future(PyObject* loop);

// True when the future is no longer pending (an error asking is printed and
// counts as done).
bool future_done(PyObject* future);

// Sets the outcome on the pending future. False when it was no longer
// pending (nothing set); other failures are printed and count as set.
bool settle_future(PyObject* future, const Outcome& outcome);

// The stream's share that the Python side calls back into.
class StreamBase : public LoopTask, public std::enable_shared_from_this<StreamBase> {
 public:
  // A caller's future is done (the done callback): a cancelled caller leaves
  // the queue. Lock held, on the future's loop.
  virtual void forget(PyObject* future) = 0;

 protected:
  // The done callback of every pending future of this stream (made once).
  // Lock held; null with an exception set.
  PyObject* done_callback();

 private:
  Ref done_callback_;
};

// Adds the stream's done callback to a pending future. Lock held; false with
// an exception set.
bool add_done_callback(PyObject* future, PyObject* callback);

}  // namespace detail

template <class T>
class StreamState final : public detail::StreamBase {
 public:
  // Returns a new reference, or null with a Python exception set. Lock held.
  using Convert = std::function<PyObject*(T&&)>;

  explicit StreamState(varn::runtime::Receiver<T> receiver) : receiver_(std::move(receiver)) {}

  // __anext__: the future of the next item converted by `convert`, resolved
  // already when an item was waiting. Lock held, on the thread of the running
  // loop. Null with an exception set: RuntimeError without a running loop (the
  // stream is left as it was), or what create_future/add_done_callback raised.
  PyObject* next(Convert convert);

  // Items waiting in the channel (a snapshot).
  size_t queued() const { return receiver_.size(); }
  // Items a bounded channel dropped for newer ones (a snapshot).
  uint64_t dropped() const { return receiver_.dropped(); }

  void run_on(const std::shared_ptr<LoopWaker>& loop) override { serve(loop); }
  void forget(PyObject* future) override;

 private:
  struct Caller {
    std::shared_ptr<LoopWaker> loop;
    Ref future;
    Convert convert;
  };

  // Serves the queue's front callers of `here` until the queue is empty, the
  // channel is empty (the notification is then armed), or the front caller
  // belongs to another loop (which is woken). Lock held, on the thread of
  // `here`.
  void serve(const std::shared_ptr<LoopWaker>& here);
  // True when `caller` is done with: served, or no longer pending. False when
  // nothing is there yet (the notification is armed for `here`).
  bool serve_one(Caller& caller, const std::shared_ptr<LoopWaker>& here);
  std::optional<detail::Outcome> take_for(Caller& caller, const std::shared_ptr<LoopWaker>& here);

  varn::runtime::Receiver<T> receiver_;
  std::mutex mutex_;  // leaf; guards the three fields below
  std::deque<Caller> callers_;
  bool serving_ = false;  // one thread serves at a time, and looks again before it stops
  std::shared_ptr<StreamBase> self_while_waited_;  // set while callers_ is not empty
  // Only the serving thread touches this: a value converted for a caller that
  // went away meanwhile, for the next one.
  std::optional<detail::Outcome> carried_;
};

template <class T, class MakeObject>
PyObject* spawn_stream_anext(const std::shared_ptr<StreamState<T>>& state, MakeObject make_object) {
  return state->next(std::move(make_object));
}

template <class T>
PyObject* StreamState<T>::next(Convert convert) {
  std::shared_ptr<LoopWaker> loop = LoopWaker::of_running_loop();
  if (!loop) return nullptr;
  Ref future = detail::create_future(loop->loop());
  PyObject* on_done = future ? done_callback() : nullptr;
  if (on_done == nullptr) return nullptr;
  PyObject* result = future.new_reference();
  {
    std::lock_guard lock(mutex_);
    if (callers_.empty()) self_while_waited_ = shared_from_this();
    callers_.push_back(Caller{loop, std::move(future), std::move(convert)});
  }
  serve(loop);
  if (!detail::future_done(result) && !detail::add_done_callback(result, on_done)) {
    forget(result);
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

template <class T>
void StreamState<T>::forget(PyObject* future) {
  std::unique_lock lock(mutex_);
  auto found = callers_.begin();
  while (found != callers_.end() && found->future.get() != future) ++found;
  if (found == callers_.end()) return;  // served, or being served
  Caller gone = std::move(*found);
  callers_.erase(found);
  std::shared_ptr<StreamBase> idle;
  if (callers_.empty()) idle = std::move(self_while_waited_);
  lock.unlock();
  // The front may have changed.
  if (!idle) serve(gone.loop);
}

template <class T>
void StreamState<T>::serve(const std::shared_ptr<LoopWaker>& here) {
  std::unique_lock lock(mutex_);
  if (serving_) return;
  serving_ = true;
  std::shared_ptr<LoopWaker> elsewhere;
  std::shared_ptr<StreamBase> idle;
  for (;;) {
    if (callers_.empty()) {
      idle = std::move(self_while_waited_);
      break;
    }
    Caller caller = std::move(callers_.front());
    callers_.pop_front();
    lock.unlock();
    bool waits;
    if (caller.loop == here) {
      waits = !serve_one(caller, here);
    } else {
      // Its own loop serves it; a caller of a closed loop can never be
      // served and leaves the queue, its future left pending.
      waits = !caller.loop->closed();
      if (waits) elsewhere = caller.loop;
    }
    if (!waits) {
      Caller done = std::move(caller);  // released without the mutex
    }
    lock.lock();
    if (waits) {
      callers_.push_front(std::move(caller));
      break;
    }
  }
  serving_ = false;
  lock.unlock();
  if (elsewhere) elsewhere->post(weak_from_this());
}

template <class T>
bool StreamState<T>::serve_one(Caller& caller, const std::shared_ptr<LoopWaker>& here) {
  if (detail::future_done(caller.future.get())) return true;  // cancelled: takes nothing
  std::optional<detail::Outcome> outcome = take_for(caller, here);
  if (!outcome) return false;
  if (!detail::settle_future(caller.future.get(), *outcome)) carried_ = std::move(outcome);
  return true;
}

template <class T>
std::optional<detail::Outcome> StreamState<T>::take_for(Caller& caller,
                                                        const std::shared_ptr<LoopWaker>& here) {
  if (carried_) return std::exchange(carried_, std::nullopt);
  for (;;) {
    auto item = receiver_.try_receive();
    if (item) {
      try {
        return detail::outcome_of(caller.convert(std::move(*item)));
      } catch (...) {
        return detail::panic_outcome(detail::describe_failure(std::current_exception()));
      }
    }
    if (item.error() == varn::runtime::TryReceiveError::kEnded) return detail::ended_outcome();
    std::weak_ptr<LoopTask> task = weak_from_this();
    if (receiver_.notify_when_ready([task, here] { here->post(task); })) return std::nullopt;
    // An item or the end came between the look and the arming: look again.
  }
}

}  // namespace kavo::py::bridge
