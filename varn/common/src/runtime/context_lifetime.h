// The lifetime of an execution context as other threads see it.
//
//   auto io = std::make_shared<SharedIoContext>(1);   // the context's owner
//   share_context(io);
//   ...
//   ContextShare share = ContextShare::of(executor);  // an object using it
//   share.post(executor, handler);                    // any thread
//   ...
//   io->shut_down();  // its thread, after run(): drops every handler there
//   io.reset();       // freed once the last share goes
//
// An io_context drops its handlers (destroying abandoned coroutine frames)
// when it shuts down, and frees the memory that posting to it, finishing
// work on it and destroying its I/O objects touch only when it is
// destroyed. Objects that other threads may hold past the context's end (a
// QUIC connection a Python thread holds, a completion parked in a channel
// whose sender lives elsewhere) take a share: the context then outlives
// them, and their posts from other threads are refused once it has shut
// down, so nothing is queued on a context that will never run it. A context
// whose owner never called share_context() is not kept alive by shares
// (its posts are still refused after shutdown).
//
// Dropping a refused handler can itself post to the context: a coroutine's
// frame is unwound through its executor. While the owner's shutdown empties
// the queue (without the context's lock) nobody else may post, so a handler
// refused on another thread in that time is handed to the owner's thread,
// which drops it once its shutdown is over; the posts then land in a queue
// nobody empties until the context is destroyed. The refusing thread does not
// wait for the shutdown instead: it may hold a lock (the interpreter's) that
// dropping the context's handlers could take.
#pragma once

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace varn::runtime {

namespace detail {

// A refused handler kept for the shutting-down thread to drop.
struct DiscardedHandler {
  virtual ~DiscardedHandler() = default;
};

template <class Handler>
struct Discarded final : DiscardedHandler {
  explicit Discarded(Handler h) : handler(std::move(h)) {}
  Handler handler;
};

// Whether the context still takes handlers, and whether its shutdown is
// over; guarded by `mutex`, which posts through a share hold so that
// shutdown waits for them.
struct LifetimeState {
  std::mutex mutex;  // leaf, apart from the context's own locks taken by a post
  bool running = true;
  bool shutdown_over = false;
  std::thread::id shutting_down;  // the thread that set running to false
  // Refused on other threads before the shutdown was over.
  std::vector<std::unique_ptr<DiscardedHandler>> discarded;
  std::weak_ptr<asio::execution_context> owner;
};

// The context's service: flips the state at shutdown, which runs before any
// service is destroyed, and ends the shutdown when it is destroyed (for a
// context whose owner does not say so earlier).
class LifetimeService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LifetimeService(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<LifetimeState>()) {}

  // The services older than this one (the scheduler among them) shut down
  // after it, and are destroyed after it: handlers dropped here may still
  // post to the context.
  ~LifetimeService() override { end_shutdown(); }

  const std::shared_ptr<LifetimeState>& state() const { return state_; }

  // Called once every service has shut down (SharedIoContext::shut_down());
  // drops the handlers refused meanwhile, on the calling thread. Repeats do
  // nothing.
  void end_shutdown() {
    std::vector<std::unique_ptr<DiscardedHandler>> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->shutdown_over = true;
      discarded = std::move(state_->discarded);
    }
    // Dropping one may refuse others here (a frame dropping a sender): they
    // go at once, the shutdown being over.
    discarded.clear();
  }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->running) return;  // the destructor's shutdown after shut_down()
    state_->running = false;
    state_->shutting_down = std::this_thread::get_id();
  }

  std::shared_ptr<LifetimeState> state_;
};

}  // namespace detail

// An io_context its owner can shut down (dropping every handler on it, on
// the calling thread) before the last share lets it be destroyed.
class SharedIoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;

  void shut_down() {
    shutdown();
    if (asio::has_service<detail::LifetimeService>(*this)) {
      asio::use_service<detail::LifetimeService>(*this).end_shutdown();
    }
  }
};

// Lets shares of `context` keep it alive. Call once, before the context is
// handed to other threads.
inline void share_context(const std::shared_ptr<asio::execution_context>& context) {
  auto& service = asio::use_service<detail::LifetimeService>(*context);
  std::lock_guard lock(service.state()->mutex);
  service.state()->owner = context;
}

class ContextShare {
 public:
  ContextShare() = default;

  // A share of the context `executor` runs on. On that context's thread, or
  // on any thread while the context is known to exist.
  template <class Executor>
  static ContextShare of(const Executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    ContextShare share;
    share.state_ = asio::use_service<detail::LifetimeService>(context).state();
    std::lock_guard lock(share.state_->mutex);
    share.context_ = share.state_->owner.lock();
    return share;
  }

  // Posts `handler` to `executor` (of the shared context) unless the context
  // has shut down; then drops `handler` (never running it) and returns
  // false. A handler refused on another thread while the context's owner is
  // still shutting it down is dropped on the owner's thread once that
  // shutdown is over; otherwise it goes before this returns. Any thread; the
  // caller holds no lock a dropped handler takes. An empty share posts
  // unconditionally.
  template <class Executor, class Handler>
  bool post(const Executor& executor, Handler&& handler) const {
    if (!state_) {
      asio::post(executor, std::forward<Handler>(handler));
      return true;
    }
    std::unique_lock lock(state_->mutex);
    if (state_->running) {
      asio::post(executor, std::forward<Handler>(handler));
      return true;
    }
    using Kept = detail::Discarded<std::decay_t<Handler>>;
    if (!state_->shutdown_over && state_->shutting_down != std::this_thread::get_id()) {
      state_->discarded.push_back(std::make_unique<Kept>(std::forward<Handler>(handler)));
      return false;
    }
    lock.unlock();
    // Dropped outside the lock: a frame's unwinding may post through a share.
    Kept dropped(std::forward<Handler>(handler));
    return false;
  }

 private:
  std::shared_ptr<detail::LifetimeState> state_;
  std::shared_ptr<asio::execution_context> context_;  // none when not shared
};

}  // namespace varn::runtime
