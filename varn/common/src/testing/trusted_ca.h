// Puts CAs into the operating system's trust store for the life of the
// object, for tests of the verifiers that read it. Only root may, and the
// store is shared by every process on the machine, so a lock file
// serialises the tests that do this. Header-only, like the test servers.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace varn::testing {

class TrustedTestCa {
 public:
  // `ca_paths`: PEM files, one CA each.
  explicit TrustedTestCa(const std::vector<std::string>& ca_paths) {
    lock_fd_ = ::open("/tmp/kavo-quic-trust-store.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    ok_ = true;
    for (const std::string& path : ca_paths) {
      installed_.push_back("/usr/local/share/ca-certificates/kavo-test-" + std::to_string(getpid()) +
                           "-" + std::to_string(installed_.size()) + ".crt");
      std::string copy = "cp '" + path + "' '" + installed_.back() + "'";
      ok_ = ok_ && std::system(copy.c_str()) == 0;
    }
    ok_ = ok_ && update();
  }
  explicit TrustedTestCa(const std::string& ca_path)
      : TrustedTestCa(std::vector<std::string>{ca_path}) {}
  ~TrustedTestCa() {
    for (const std::string& path : installed_) std::remove(path.c_str());
    update();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  TrustedTestCa(const TrustedTestCa&) = delete;
  TrustedTestCa& operator=(const TrustedTestCa&) = delete;

  bool ok() const { return ok_; }

 private:
  static bool update() { return std::system("update-ca-certificates >/dev/null 2>&1") == 0; }
  int lock_fd_ = -1;
  std::vector<std::string> installed_;
  bool ok_ = false;
};

}  // namespace varn::testing
