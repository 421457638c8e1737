// Runs tests/servers/gateway_server.py and proxy_server.py as subprocesses
// for the tests of the HTTP client and the gateway request. Header-only so that the tests of
// other libraries can use it too.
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace varn::http::testing {

// A test server script under tests/servers/, run as a subprocess that
// reports on stdout: "<KEY> <port>" lines first, then "EVENT <text>" lines.
class ScriptProcess {
 public:
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  virtual ~ScriptProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  // Waits for an "EVENT <text>" line equal to `event`, skipping others.
  bool wait_for_event(const std::string& event, std::chrono::milliseconds timeout) {
    return events_until(event, timeout).has_value();
  }

  // The texts of the EVENT lines up to and including `last`; none when
  // `last` does not come within `timeout`.
  std::optional<std::vector<std::string>> events_until(const std::string& last,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> events;
    std::string line;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_line(line, left)) return std::nullopt;
      if (line.rfind("EVENT ", 0) != 0) continue;
      events.push_back(line.substr(6));
      if (events.back() == last) return events;
    }
  }

 protected:
  ScriptProcess() = default;

  // Starts tests/servers/<script> with `args` under the repository's .venv
  // Python (under KAVO_SOURCE_DIR, a compile definition) unless the
  // environment variable KAVO_TEST_PYTHON names another interpreter, and
  // reads its "<KEY> <port>" lines until every key in `ports` has a value
  // (up to 20 s). Returns false and sets `error` otherwise.
  bool spawn(const std::string& script, std::vector<std::string> args,
             std::vector<std::pair<std::string, uint16_t*>> ports, std::string& error) {
    const char* python = std::getenv("KAVO_TEST_PYTHON");
    args.insert(args.begin(), {python ? python : KAVO_SOURCE_DIR "/.venv/bin/python",
                               std::string(KAVO_SOURCE_DIR) + "/tests/servers/" + script});
    // stdout carries the server's reports; stdin stays open as long as we
    // live, so the server exits with us even when a test crashes.
    int fds[2];
    int in_fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(in_fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    in_ = in_fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rv = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(in_fds[0]);
    out_ = fds[0];
    if (rv != 0) {
      pid_ = -1;
      error = std::string("cannot start ") + argv[0];
      return false;
    }
    std::string line;
    auto missing = [&] {
      for (const auto& port : ports) {
        if (*port.second == 0) return true;
      }
      return false;
    };
    while (missing()) {
      if (!read_line(line, std::chrono::seconds(20))) {
        error = "the test server did not report its ports";
        return false;
      }
      std::istringstream in(line);
      std::string key;
      int value = 0;
      in >> key >> value;
      for (auto& [name, port] : ports) {
        if (key == name) *port = static_cast<uint16_t>(value);
      }
    }
    return true;
  }

 private:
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
};

// tests/servers/gateway_server.py: the gateway and HTTP scenarios.
class TestServer : public ScriptProcess {
 public:
  struct Options {
    bool tls = false;
    std::string cert_names = "localhost,127.0.0.1";
    bool expired = false;
    std::string token = "caller-token";
    bool no_alpn = false;     // the server selects no ALPN protocol
    bool tls12_only = false;  // the server speaks no TLS 1.3
    // The certificate's extended key usage: "server", "client" or "none".
    std::string purpose = "server";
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
    std::vector<std::string> args = {"--token", options.token};
    if (options.tls) {
      args.insert(args.end(), {"--tls", "--cert-names", options.cert_names, "--ca-out",
                               server->dir_ + "/ca.pem"});
      if (options.expired) args.push_back("--expired");
      if (options.no_alpn) args.push_back("--no-alpn");
      if (options.tls12_only) args.push_back("--tls12-only");
      args.insert(args.end(), {"--purpose", options.purpose});
    }
    if (!server->spawn("gateway_server.py", std::move(args),
                       {{"PORT", &server->port_}, {"HANG_PORT", &server->hang_port_}}, error)) {
      return nullptr;
    }
    if (options.tls) {
      std::ifstream ca(server->dir_ + "/ca.pem");
      server->ca_pem_.assign(std::istreambuf_iterator<char>(ca), {});
    }
    return server;
  }

  ~TestServer() override {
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
  std::string ca_path() const { return dir_ + "/ca.pem"; }

 private:
  TestServer() = default;

  std::string dir_;
  uint16_t port_ = 0;
  uint16_t hang_port_ = 0;
  std::string ca_pem_;
};

// tests/servers/proxy_server.py: an HTTP proxy that tunnels, forwards,
// refuses, closes or hangs.
class ProxyServer : public ScriptProcess {
 public:
  // `mode`: "tunnel", "refuse", "close" or "hang".
  static std::unique_ptr<ProxyServer> start(const std::string& mode, std::string& error) {
    std::unique_ptr<ProxyServer> server(new ProxyServer());
    if (!server->spawn("proxy_server.py", {"--mode", mode}, {{"PORT", &server->port_}}, error)) {
      return nullptr;
    }
    return server;
  }

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ProxyServer() = default;

  uint16_t port_ = 0;
};

}  // namespace varn::http::testing
