// Where the tasks of one connection pool run: a single-threaded io_context
// on the pool's own thread. Other threads reach it only through this
// handle, which refuses work once the thread has let go of its io_context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace varn::client {

class PoolRuntime {
 public:
  explicit PoolRuntime(asio::io_context::executor_type executor) : executor_(executor) {}
  PoolRuntime(const PoolRuntime&) = delete;
  PoolRuntime& operator=(const PoolRuntime&) = delete;

  // Starts `task` detached on the pool thread. False (and the task is
  // dropped unstarted) once the runtime has ended. Any thread.
  bool spawn(asio::awaitable<void> task) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    asio::co_spawn(executor_, std::move(task), asio::detached);
    return true;
  }

  // Runs `handler` on the pool thread, after everything posted before it.
  // False once the runtime has ended. Any thread.
  template <class Handler>
  bool post(Handler&& handler) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    asio::post(executor_, std::forward<Handler>(handler));
    return true;
  }

  // Asks the pool thread to stop, after the handlers already posted have
  // run; the tasks still on it are then dropped where they stand. Later
  // calls do nothing. Any thread.
  void stop() {
    std::lock_guard lock(mutex_);
    if (ended_ || stop_requested_) return;
    stop_requested_ = true;
    // The hooks run while the context still runs, so the waits they end
    // complete normally before the remaining tasks are dropped.
    asio::post(executor_, [this] { run_end_hooks(); });
    asio::post(executor_, [executor = executor_] { executor.context().stop(); });
  }

  // Called by the pool thread once its io_context has stopped and before it
  // is destroyed: every later spawn and post is refused.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  // A hook runs on the pool thread right before the io_context stops (and
  // again after end() for any added meanwhile), while its holder still
  // holds it. For owners of channel
  // senders that may outlive the pool (a socket's message queue): they let
  // go of them there, so no wait is left on a destroyed io_context.
  using EndHook = std::function<void()>;
  void add_end_hook(std::weak_ptr<EndHook> hook) {
    std::lock_guard lock(mutex_);
    std::erase_if(end_hooks_, [](const auto& held) { return held.expired(); });
    end_hooks_.push_back(std::move(hook));
  }
  void run_end_hooks() {
    std::vector<std::weak_ptr<EndHook>> hooks;
    {
      std::lock_guard lock(mutex_);
      hooks.swap(end_hooks_);
    }
    for (const auto& hook : hooks) {
      if (auto held = hook.lock()) (*held)();
    }
  }

 private:
  std::mutex mutex_;  // leaf
  asio::io_context::executor_type executor_;
  bool stop_requested_ = false;
  bool ended_ = false;
  std::vector<std::weak_ptr<EndHook>> end_hooks_;
};

}  // namespace varn::client
