/*
 * Runs a Python test server as a child process with its stdin and stdout on pipes, and reads its
 * stdout as newline-separated JSON event lines. start_script spawns the interpreter, then blocks
 * in wait_event for the "listening" line, whose port and ca fields fill in the object. read_line
 * moves complete lines from the pending_ buffer into lines_. wait_event takes the first matching
 * line out of lines_ and leaves the rest for later waits. The json_ readers find a key by text
 * search for "key": followed by one space, without parsing the JSON.
 */
#include "varn/common/src/quic/testing/test_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace varn::quic::testing {
namespace {

std::string python_path() {
  // KAVO_TEST_PYTHON, when set, replaces the interpreter in the project's .venv.
  if (const char* override_path = std::getenv("KAVO_TEST_PYTHON")) return override_path;
  return std::string(KAVO_SOURCE_DIR) + "/.venv/bin/python";
}

std::string server_script(std::string_view name) {
  return std::string(KAVO_SOURCE_DIR) + "/tests/servers/" + std::string(name);
}

// The text after "key": in a flat JSON object, or npos.
size_t value_at(std::string_view line, std::string_view key) {
  // Exactly one space must follow the colon, and the first occurrence wins: for key "port", the
  // line {"port": 4433} gives the offset of the 4.
  std::string needle = "\"" + std::string(key) + "\": ";
  size_t at = line.find(needle);
  return at == std::string_view::npos ? at : at + needle.size();
}

}  // namespace

std::unique_ptr<TestServer> TestServer::start(const std::vector<std::string>& args) {
  return start_script("quic_server.py", args);
}

std::unique_ptr<TestServer> TestServer::start_script(std::string_view script,
                                                     const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  // Both pipes are close-on-exec so that the parent's ends do not reach the child; the dup2
  // actions give the child copies on 0 and 1, and those copies are not close-on-exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

  std::string python = python_path();
  // -u keeps Python's stdout unbuffered, so each event line reaches the pipe as soon as it is
  // printed.
  std::vector<std::string> argv_storage = {python, "-u", server_script(script)};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_storage, which must stay alive until posix_spawn has returned.
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::unique_ptr<TestServer> server(new TestServer());
  int rv = posix_spawn(&server->pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends so that read sees end of file once the child exits, rather
  // than waiting on a writer that is still open in this process.
  close(in_pipe[0]);
  close(out_pipe[1]);
  server->stdin_fd_ = in_pipe[1];
  server->stdout_fd_ = out_pipe[0];
  // The descriptors are stored before this check so that the destructor closes them when the
  // failed server is released; pid_ -1 keeps it from waiting on a child.
  if (rv != 0) {
    server->pid_ = -1;
    ADD_FAILURE() << "cannot start " << python << ": " << std::strerror(rv);
    return nullptr;
  }
  auto listening = server->wait_event("listening", std::chrono::seconds(20));
  if (!listening) {
    ADD_FAILURE() << "test server did not start";
    return nullptr;
  }
  // A missing port field leaves 0, and a missing ca field leaves an empty path.
  server->port_ = static_cast<uint16_t>(json_int(*listening, "port").value_or(0));
  server->ca_path_ = json_string(*listening, "ca").value_or("");
  return server;
}

void TestServer::kill() {
  // pid_ is -1 after a kill or a failed start, so a second call does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // Nobody reads commands any more: a write would raise SIGPIPE.
  close(stdin_fd_);
  stdin_fd_ = -1;
}

TestServer::~TestServer() {
  if (stdin_fd_ >= 0) {
    const char quit[] = "{\"cmd\": \"quit\"}\n";
    // The quit command asks the server to exit on its own; the result of the write is ignored.
    [[maybe_unused]] ssize_t ignored = write(stdin_fd_, quit, sizeof quit - 1);
    close(stdin_fd_);
  }
  if (pid_ > 0) {
    // Give it a moment to exit on its own, then make sure it does.
    for (int i = 0; i < 100; ++i) {
      // Up to 100 checks 20 ms apart, about two seconds in all, before falling back to SIGKILL
      // below.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20'000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool TestServer::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Bytes after the last newline stay in pending_ until a later read completes the line.
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, so several reads share one deadline; under 1
    // ms left counts as expired, because duration_cast truncates.
    if (left.count() <= 0) return false;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    // 0 means the child closed its stdout and a negative value means an error; both end the wait.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> TestServer::wait_event(std::string_view name,
                                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string tag = "\"event\": \"" + std::string(name) + "\"";
  // checked carries over across reads, so lines already rejected are not scanned again each time a
  // new line arrives.
  for (size_t checked = 0;;) {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(tag) != std::string::npos) {
        std::string line = lines_[checked];
        // Only the matched line is removed; lines before it stay queued in order for other waits.
        lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(checked));
        return line;
      }
    }
    if (!read_line(deadline)) return std::nullopt;
  }
}

std::vector<std::string> TestServer::events(std::string_view name,
                                            std::chrono::milliseconds settle) {
  std::vector<std::string> out;
  while (auto line = wait_event(name, settle)) out.push_back(*line);
  return out;
}

void TestServer::command(const std::string& json_line) {
  std::string line = json_line + "\n";
  // ASSERT_EQ returns from this function on failure, so a short write fails the test.
  ASSERT_EQ(write(stdin_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

std::optional<int64_t> json_int(std::string_view line, std::string_view key) {
  size_t at = value_at(line, key);
  if (at == std::string_view::npos) return std::nullopt;
  char* end = nullptr;
  std::string rest(line.substr(at));
  // strtoll skips leading spaces and stops at the first non-digit, so "port": 4433, gives 4433; a
  // quoted value gives nullopt.
  long long value = std::strtoll(rest.c_str(), &end, 10);
  if (end == rest.c_str()) return std::nullopt;
  return value;
}

std::optional<std::string> json_string(std::string_view line, std::string_view key) {
  size_t at = value_at(line, key);
  if (at == std::string_view::npos || at >= line.size() || line[at] != '"') return std::nullopt;
  // The value ends at the next quote, with no handling of escapes: "ca": "/tmp/ca.pem" gives
  // /tmp/ca.pem.
  size_t end = line.find('"', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(at + 1, end - at - 1));
}

std::vector<int64_t> json_int_list(std::string_view line, std::string_view key) {
  std::vector<int64_t> out;
  size_t at = value_at(line, key);
  if (at == std::string_view::npos || line[at] != '[') return out;
  size_t end = line.find(']', at);
  // For "ids": [1, 2, 3] the list text is 1, 2, 3, read as 1, 2 and 3; an empty list [] yields
  // nothing.
  std::string list(line.substr(at + 1, end - at - 1));
  const char* p = list.c_str();
  while (*p != '\0') {
    char* next = nullptr;
    long long value = std::strtoll(p, &next, 10);
    // A token that is not a number ends the walk and keeps the values read before it.
    if (next == p) break;
    out.push_back(value);
    p = next;
    while (*p == ',' || *p == ' ') ++p;
  }
  return out;
}

bool json_is_null(std::string_view line, std::string_view key) {
  size_t at = value_at(line, key);
  // Compares the four characters at the value, so "ca": null gives true and a missing key gives
  // false.
  return at != std::string_view::npos && line.substr(at, 4) == "null";
}

}  // namespace varn::quic::testing
