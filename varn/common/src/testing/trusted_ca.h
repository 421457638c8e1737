// Trusts test CAs, and only them, for the life of the object: verifying TLS
// configurations built meanwhile take their trust anchors from a bundle of
// the given CAs instead of the operating system's store. Nothing outside the
// bundle's temporary folder changes, so any user may run the tests of the
// verifiers. One at a time per process. Header-only, like the test servers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "varn/common/src/tls/tls_client.h"

namespace varn::testing {

class TrustedTestCa {
 public:
  // `ca_paths`: PEM files, one CA each.
  explicit TrustedTestCa(const std::vector<std::string>& ca_paths) {
    char dir[] = "/tmp/kavo-trusted-ca-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    bundle_ = dir_ + "/bundle.pem";
    std::ofstream bundle(bundle_);
    for (const std::string& path : ca_paths) {
      std::ifstream ca(path);
      if (!ca) return;
      bundle << ca.rdbuf() << '\n';
    }
    bundle.close();
    ok_ = !ca_paths.empty() && bundle.good();
    if (ok_) tls::set_trust_anchors_for_testing(bundle_);
  }
  explicit TrustedTestCa(const std::string& ca_path)
      : TrustedTestCa(std::vector<std::string>{ca_path}) {}
  ~TrustedTestCa() {
    tls::set_trust_anchors_for_testing("");
    if (!bundle_.empty()) std::remove(bundle_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  TrustedTestCa(const TrustedTestCa&) = delete;
  TrustedTestCa& operator=(const TrustedTestCa&) = delete;

  bool ok() const { return ok_; }

 private:
  std::string dir_;
  std::string bundle_;
  bool ok_ = false;
};

}  // namespace varn::testing
