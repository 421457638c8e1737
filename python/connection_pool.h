// KavoConnectionPool: owns one connection pool (its networking thread) and
// joins rooms on it.
#pragma once

#include <memory>
#include <mutex>

#include "python/class.h"
#include "varn/client_lib/src/connection_pool/connection_pool.h"

namespace kavo::py {

struct Pool {
  struct Slot {
    std::mutex mutex;
    // Present from construction until the first shutdown.
    std::shared_ptr<varn::client::ConnectionPool> pool;
  };
  std::unique_ptr<Slot> slot = std::make_unique<Slot>();
};

// "https://" put in front of a gateway text without "://".
std::string normalized_gateway(std::string_view gateway);

template <>
struct PyClass<Pool> {
  static const ClassDef& def();
};

}  // namespace kavo::py
