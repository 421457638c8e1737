// Helpers for driving the runtime primitives in tests.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace varn::runtime::testing {

// Runs the handlers that are ready on `io` without waiting for more.
inline void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `io` until `done()` holds; gives up after a generous bound so that a
// lost wake-up fails the test instead of hanging it.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace varn::runtime::testing
