/*
 * Hands out process-wide object ids from one relaxed atomic counter starting at 1.
 */
#include "varn/client_lib/src/ground/object_id.h"

#include <atomic>

namespace varn::client {

uint32_t next_object_id() {
  static std::atomic<uint32_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace varn::client
