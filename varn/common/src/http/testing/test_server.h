// Runs tests/servers/gateway_server.py as a subprocess for the tests of the
// HTTP client and the gateway request. Header-only so that the tests of
// other libraries can use it too.
//
// The server runs under the repository's .venv Python (under KAVO_SOURCE_DIR,
// a compile definition) unless the environment variable KAVO_TEST_PYTHON
// names another interpreter.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace varn::http::testing {

class TestServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_names = "localhost,127.0.0.1";
    bool expired = false;
    std::string token = "caller-token";
    bool no_alpn = false;     // the server selects no ALPN protocol
    bool tls12_only = false;  // the server speaks no TLS 1.3
  };

  // Starts the server and waits (up to 20 s) for its ports. Returns null and
  // sets `error` when it does not come up.
  static std::unique_ptr<TestServer> start(const Options& options, std::string& error) {
    std::unique_ptr<TestServer> server(new TestServer());
    char dir_template[] = "/tmp/kavo-gateway-test-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      error = "mkdtemp failed";
      return nullptr;
    }
    server->dir_ = dir_template;
    const char* python = std::getenv("KAVO_TEST_PYTHON");
    std::vector<std::string> args = {
        python ? python : KAVO_SOURCE_DIR "/.venv/bin/python",
        std::string(KAVO_SOURCE_DIR) + "/tests/servers/gateway_server.py", "--token",
        options.token};
    if (options.tls) {
      args.insert(args.end(), {"--tls", "--cert-names", options.cert_names, "--ca-out",
                               server->dir_ + "/ca.pem"});
      if (options.expired) args.push_back("--expired");
      if (options.no_alpn) args.push_back("--no-alpn");
      if (options.tls12_only) args.push_back("--tls12-only");
    }
    // stdout carries the server's reports; stdin stays open as long as we
    // live, so the server exits with us even when a test crashes.
    int fds[2];
    int in_fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(in_fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return nullptr;
    }
    server->in_ = in_fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rv = posix_spawn(&server->pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(in_fds[0]);
    server->out_ = fds[0];
    if (rv != 0) {
      server->pid_ = -1;
      error = std::string("cannot start ") + argv[0];
      return nullptr;
    }
    std::string line;
    while (server->port_ == 0 || server->hang_port_ == 0) {
      if (!server->read_line(line, std::chrono::seconds(20))) {
        error = "the test server did not report its ports";
        return nullptr;
      }
      std::istringstream in(line);
      std::string key;
      int value = 0;
      in >> key >> value;
      if (key == "PORT") server->port_ = static_cast<uint16_t>(value);
      if (key == "HANG_PORT") server->hang_port_ = static_cast<uint16_t>(value);
    }
    if (options.tls) {
      std::ifstream ca(server->dir_ + "/ca.pem");
      server->ca_pem_.assign(std::istreambuf_iterator<char>(ca), {});
    }
    return server;
  }

  ~TestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    if (!dir_.empty()) {
      std::remove((dir_ + "/ca.pem").c_str());
      rmdir(dir_.c_str());
    }
  }

  uint16_t port() const { return port_; }
  // Accepts connections and never answers.
  uint16_t hang_port() const { return hang_port_; }
  // The CA that signed the server's certificate (TLS servers only).
  const std::string& ca_pem() const { return ca_pem_; }

  // Waits for an "EVENT <text>" line equal to `event`, skipping others.
  bool wait_for_event(const std::string& event, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_line(line, left)) return false;
      if (line == "EVENT " + event) return true;
    }
  }

 private:
  TestServer() = default;

  bool read_line(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;  // the server's stdin, never written
  std::string buffer_;
  std::string dir_;
  uint16_t port_ = 0;
  uint16_t hang_port_ = 0;
  std::string ca_pem_;
};

}  // namespace varn::http::testing
