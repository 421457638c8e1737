// Where the tasks of one connection pool run: a single-threaded io_context
// on the pool's own thread. Other threads reach it only through this
// handle, which refuses work once the thread has let go of its io_context.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <mutex>
#include <utility>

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
    asio::post(executor_, [executor = executor_] { executor.context().stop(); });
  }

  // Called by the pool thread once its io_context has stopped and before it
  // is destroyed: every later spawn and post is refused.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

 private:
  std::mutex mutex_;  // leaf
  asio::io_context::executor_type executor_;
  bool stop_requested_ = false;
  bool ended_ = false;
};

}  // namespace varn::client
