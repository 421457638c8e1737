// Awaitable methods: an asyncio future on the caller's loop, completed by a
// native body that runs on the process-wide runtime.
//
//   PyObject* joined(Room* self) {
//     return spawn_python_awaitable(wait_joined(self->join_state),
//                                   joined_result_to_py);  // converters.h
//   }
//
// The call (on a Python thread, lock held) captures the running loop and a
// copy of the current contextvars context, creates the future, attaches a done
// callback that fires a cancel signal when the future is cancelled, builds the
// runtime if needed and starts the body at once, whether or not the future is
// ever awaited. The body runs on an asynchronous worker without the lock. When
// it finishes, a blocking worker takes the lock, converts the value with
// `convert` and schedules the future's completion on the loop with
// call_soon_threadsafe(..., context=None); the completion is skipped if the
// future has been cancelled meanwhile.
//
// Contracts:
// - body: an asio::awaitable<T> that holds no Python reference (it runs and
//   is destroyed without the lock). Cancelling the future cancels the body's
//   pending operation, and the runtime primitives then take nothing. A value
//   that is produced anyway (it was on its way when the cancel came) is
//   dropped without being converted. (Streams, which must never lose an item
//   that way, do not come through here: see stream.h.)
//   An exception escaping the body is a fatal error: the future gets the
//   panic exception (awaitable_panic_type()) with the error's text.
// - convert: callable PyObject*(T&&), run with the lock held; returns a new
//   reference, or null with a Python exception set (the exception goes to the
//   future; StopAsyncIteration ends an `async for`). It may own Python
//   references: it is destroyed only with the lock held. A C++ exception from
//   it, or null without an exception, gives the future the panic exception
//   instead of leaving it pending.
// Returns the future (new reference), or null with an exception set: the
// RuntimeError of asyncio.get_running_loop() when no loop runs in this thread
// (nothing is started then), or what create_future/add_done_callback raised.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "python/bridge/runtime.h"
#include "python/ref.h"
#include "varn/common/src/runtime/oneshot.h"
#include "varn/common/src/runtime/race.h"

namespace kavo::py::bridge {

// The exception type a future receives when its native half fails fatally.
// Derives from Exception; its message is "native task failed: " followed by
// the failure's text. Created on first use (lock held); borrowed reference,
// or null with an exception set.
PyObject* awaitable_panic_type();

namespace detail {

struct Cancelled {};

// What a call holds of Python: the caller's loop, its copied context and the
// future. Only touched and destroyed with the lock held.
struct LoopContext {
  Ref loop;
  Ref context;
  Ref future;
};

// Captures the loop and context, creates the future and attaches the done
// callback that fires `cancel` when the future is cancelled. Lock held.
// Returns false with a Python exception set.
bool capture_loop_context(LoopContext& out, varn::runtime::OneShotSender<Cancelled> cancel);

// True when the future is cancelled (or cannot even say, which is printed).
// Lock held.
bool future_cancelled_or_broken(const LoopContext& loop);

// Completes the future from a blocking worker (lock held): does nothing if it
// is cancelled; otherwise `value` (stolen) goes to set_result, or, when value
// is null, the pending Python exception goes to set_exception. Failures to
// schedule are printed to stderr; the future then stays pending.
void complete_future(const LoopContext& loop, PyObject* value);

// Completes the future with the panic exception carrying `message`.
void complete_future_with_panic(const LoopContext& loop, const std::string& message);

// The text of a fatal error escaping a body or a converter.
std::string describe_failure(std::exception_ptr failure);

// The pending Python exception as an instance carrying its traceback, and
// cleared; null when none is pending. Lock held.
Ref take_exception();

// A new panic exception whose message is the fixed prefix and `message`; null
// with an exception set when its type cannot be made. Lock held.
Ref panic_exception(const std::string& message);

// The Python half of a call, released only under the lock.
template <class Convert>
struct PythonPart {
  LoopContext loop;
  Convert convert;
};

// Delivers a finished body's outcome, or only releases the Python half.
template <class T, class Convert>
class DeliverJob final : public GilJob {
 public:
  enum class Kind { kValue, kPanic, kDrop };

  DeliverJob(std::unique_ptr<PythonPart<Convert>> python, Kind kind, std::optional<T> value,
             std::string panic)
      : python_(std::move(python)),
        kind_(kind),
        value_(std::move(value)),
        panic_(std::move(panic)) {}

  void run() override {
    if (!python_ || kind_ == Kind::kDrop) return;
    // Checked before converting: a value nobody waits for is not converted.
    if (future_cancelled_or_broken(python_->loop)) return;
    if (kind_ == Kind::kPanic) {
      complete_future_with_panic(python_->loop, panic_);
      return;
    }
    PyObject* converted = nullptr;
    try {
      converted = python_->convert(std::move(*value_));
    } catch (...) {
      complete_future_with_panic(python_->loop, describe_failure(std::current_exception()));
      return;
    }
    if (converted == nullptr && !PyErr_Occurred()) {
      complete_future_with_panic(python_->loop, "result conversion gave neither value nor error");
      return;
    }
    complete_future(python_->loop, converted);
  }

 private:
  std::unique_ptr<PythonPart<Convert>> python_;
  Kind kind_;
  std::optional<T> value_;
  std::string panic_;
};

// One awaitable call on the runtime. Lives on its own strand: the body, the
// wait for the cancel signal and the final hand-over are serialised there, as
// Asio's cancellation signals require.
template <class T, class Convert>
class Call : public std::enable_shared_from_this<Call<T, Convert>> {
 public:
  Call(Runtime* runtime, std::unique_ptr<PythonPart<Convert>> python,
       varn::runtime::OneShotReceiver<Cancelled> cancel)
      : runtime_(runtime),
        strand_(asio::make_strand(runtime->async_executor())),
        python_(std::move(python)),
        cancel_(std::move(cancel)) {}

  // Safety net: whatever path ends the call, its Python half is released
  // under the lock.
  ~Call() {
    if (python_) {
      runtime_->hand_over(std::make_unique<DeliverJob<T, Convert>>(
          std::move(python_), DeliverJob<T, Convert>::Kind::kDrop, std::nullopt, std::string()));
    }
  }

  void start(asio::awaitable<T> body) {
    asio::post(strand_, [self = this->shared_from_this(), body = std::move(body)]() mutable {
      self->run(std::move(body));
    });
  }

 private:
  using Job = DeliverJob<T, Convert>;

  void run(asio::awaitable<T> body) {
    auto self = this->shared_from_this();
    cancel_.async_receive(asio::bind_cancellation_slot(
        stop_watching_.slot(),
        asio::bind_executor(strand_, [self](std::error_code ec, std::optional<Cancelled> fired) {
          if (ec || !fired) return;  // finished, or the future is gone
          self->cancelled_ = true;
          self->cancel_body_.emit(asio::cancellation_type::terminal);
        })));
    asio::co_spawn(
        strand_, varn::runtime::to_optional(std::move(body)),
        asio::bind_cancellation_slot(cancel_body_.slot(),
                                     asio::bind_executor(strand_, [self](std::exception_ptr failure,
                                                                         std::optional<T> value) {
                                       self->finish(failure, std::move(value));
                                     })));
  }

  void finish(std::exception_ptr failure, std::optional<T> value) {
    stop_watching_.emit(asio::cancellation_type::terminal);
    typename Job::Kind kind = Job::Kind::kValue;
    std::string panic;
    if (cancelled_) {
      // The future was cancelled: whatever the body produced is dropped.
      kind = Job::Kind::kDrop;
      value.reset();
    } else if (failure) {
      kind = Job::Kind::kPanic;
      panic = describe_failure(failure);
    }
    runtime_->hand_over(std::make_unique<Job>(std::move(python_), kind, std::move(value), panic));
  }

  Runtime* runtime_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  std::unique_ptr<PythonPart<Convert>> python_;
  varn::runtime::OneShotReceiver<Cancelled> cancel_;
  asio::cancellation_signal cancel_body_;
  asio::cancellation_signal stop_watching_;
  bool cancelled_ = false;
};

}  // namespace detail

template <class T, class Convert>
PyObject* spawn_python_awaitable(asio::awaitable<T> body, Convert convert) {
  auto [cancel_tx, cancel_rx] = varn::runtime::make_oneshot<detail::Cancelled>();
  auto python = std::make_unique<detail::PythonPart<Convert>>(
      detail::PythonPart<Convert>{{}, std::move(convert)});
  if (!detail::capture_loop_context(python->loop, std::move(cancel_tx))) return nullptr;
  Runtime* runtime = Runtime::get_or_build();
  if (runtime == nullptr) return nullptr;
  PyObject* future = python->loop.future.new_reference();
  auto call =
      std::make_shared<detail::Call<T, Convert>>(runtime, std::move(python), std::move(cancel_rx));
  call->start(std::move(body));
  return future;
}

}  // namespace kavo::py::bridge
