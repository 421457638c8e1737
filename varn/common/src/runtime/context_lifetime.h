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
#pragma once

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace varn::runtime {

// An io_context its owner can shut down (dropping every handler on it, on
// the calling thread) before the last share lets it be destroyed.
class SharedIoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void shut_down() { shutdown(); }
};

namespace detail {

// Whether the context still takes handlers; guarded by `mutex`, which posts
// through a share hold so that shutdown waits for them.
struct LifetimeState {
  std::mutex mutex;  // leaf, apart from the context's own locks taken by a post
  bool running = true;
  std::weak_ptr<asio::execution_context> owner;
};

// The context's service: flips the state at shutdown, which runs before any
// service is destroyed.
class LifetimeService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LifetimeService(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<LifetimeState>()) {}

  const std::shared_ptr<LifetimeState>& state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
  }

  std::shared_ptr<LifetimeState> state_;
};

}  // namespace detail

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
  // has shut down; then `handler` is left as it is and false returned. Any
  // thread. An empty share posts unconditionally.
  template <class Executor, class Handler>
  bool post(const Executor& executor, Handler&& handler) const {
    if (!state_) {
      asio::post(executor, std::forward<Handler>(handler));
      return true;
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->running) return false;
    asio::post(executor, std::forward<Handler>(handler));
    return true;
  }

  // Runs `f` while the context cannot shut down, if it still runs; false
  // (and `f` not run) once it has shut down. For work that touches the
  // context other than by a post (finishing work on it).
  template <class F>
  bool while_running(F&& f) const {
    if (!state_) {
      f();
      return true;
    }
    std::lock_guard lock(state_->mutex);
    if (!state_->running) return false;
    f();
    return true;
  }

 private:
  std::shared_ptr<detail::LifetimeState> state_;
  std::shared_ptr<asio::execution_context> context_;  // none when not shared
};

}  // namespace varn::runtime
