/*
 * Draws effect ids from one lazily seeded generator that every caller shares under a mutex.
 */
#include "oru/src/audio/pipeline/effect_id.h"

#include <mutex>
#include <optional>

#include "varn/common/src/random.h"

namespace oru::audio {

uint32_t next_effect_id() {
  static std::mutex mutex;
  static std::optional<varn::SmallGenerator> generator;
  std::lock_guard lock(mutex);
  if (!generator) generator = varn::seed_small_rng();
  uint32_t id = 0;
  while (id == 0) id = varn::small_rng_next(*generator);
  return id;
}

}  // namespace oru::audio
