// Runs a Python oracle script of the tests with the project's virtual
// environment (.venv at the repository root, made by scripts/setup.sh).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varn::testing {

struct OracleRun {
  int exit_status = -1;
  std::string output;  // stdout and stderr together
};

// The repository root, found from this file's own path.
std::string repo_root();

// Runs `.venv/bin/python <repo>/<script> <args...>`; none when the
// environment has no such interpreter (the caller skips its test).
std::optional<OracleRun> run_python_oracle(const std::string& script,
                                           const std::vector<std::string>& args);

// A fresh path for a scratch file of the test.
std::string scratch_path(const std::string& name);

}  // namespace varn::testing
