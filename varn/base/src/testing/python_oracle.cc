/*
 * Runs a test's Python script with the repository's virtual-environment interpreter through the
 * shell and collects its merged stdout and stderr with its exit status. repo_root trims the known
 * relative path off __FILE__, and the static_assert stops the build if the compiler's path lacks
 * that suffix.
 */
#include "varn/base/src/testing/python_oracle.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>

namespace varn::testing {

std::string repo_root() {
  constexpr std::string_view kSelf = __FILE__;
  constexpr std::string_view kSuffix = "varn/base/src/testing/python_oracle.cc";
  static_assert(kSelf.ends_with(kSuffix));
  return std::string(kSelf.substr(0, kSelf.size() - kSuffix.size()));
}

namespace {

// Single-quotes `s` for the shell.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A quote cannot appear inside single quotes, so it closes the quote, adds an escaped one
      // and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::optional<OracleRun> run_python_oracle(const std::string& script,
                                           const std::vector<std::string>& args) {
  const std::string python = repo_root() + ".venv/bin/python";
  if (access(python.c_str(), X_OK) != 0) return std::nullopt;
  std::string command = quoted(python) + " " + quoted(repo_root() + script);
  for (const auto& arg : args) command += " " + quoted(arg);
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  OracleRun run;
  std::array<char, 4096> buf;
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  const int status = pclose(pipe);
  // A script ended by a signal reports -1, the struct's default.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string scratch_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  // The process id keeps test binaries running at once from sharing a file. An empty TMPDIR falls
  // back to /tmp.
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

}  // namespace varn::testing
