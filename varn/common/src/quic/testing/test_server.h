// Test helpers: the aioquic server of tests/servers/quic_server.py as a
// child process, and an Asio runtime on its own thread to drive clients.
#pragma once

#include <sys/types.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varn::quic::testing {

class TestServer {
 public:
  // Starts the server with extra command-line options and waits (up to 20 s)
  // until it listens. Fails the calling test and returns nullptr otherwise.
  static std::unique_ptr<TestServer> start(const std::vector<std::string>& args);
  // The same with another server script of tests/servers.
  static std::unique_ptr<TestServer> start_script(std::string_view script,
                                                  const std::vector<std::string>& args);
  ~TestServer();

  uint16_t port() const { return port_; }
  // Path of the test CA's certificate for --cert-kind ca, else empty.
  const std::string& ca_path() const { return ca_path_; }

  // Next event line named `name` within timeout; other lines are kept and
  // can still be waited for later.
  std::optional<std::string> wait_event(
      std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every event named `name` seen so far, or arriving within `settle`.
  std::vector<std::string> events(std::string_view name, std::chrono::milliseconds settle);
  void command(const std::string& json_line);
  // Kills the server (SIGKILL): its port closes without a word to clients.
  void kill();

 private:
  TestServer() = default;
  bool read_line(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::deque<std::string> lines_;
  uint16_t port_ = 0;
  std::string ca_path_;
};

// Minimal readers for the flat JSON lines the server prints.
std::optional<int64_t> json_int(std::string_view line, std::string_view key);
std::optional<std::string> json_string(std::string_view line, std::string_view key);
std::vector<int64_t> json_int_list(std::string_view line, std::string_view key);
bool json_is_null(std::string_view line, std::string_view key);

// An io_context running on a background thread.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs an awaitable on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::future<T> future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) {
      throw std::runtime_error("task timed out");
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace varn::quic::testing
