// Wipes a buffer that held secret bytes (key material, a password) on every
// way out of a scope, early returns and failures partway included.
#pragma once

#include <openssl/crypto.h>

namespace varn {

template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

}  // namespace varn
