// The run-time settings a caller gives when building a speech enhancer from
// the model archive.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavo::vi {

// How the ERB decoder's mask is reduced over the channels; compiled into
// the converted decoder.
enum class ReduceMask : uint8_t { kNone = 0, kMax = 1, kMean = 2 };

// "NONE", "MAX", "MEAN".
std::string_view to_string(ReduceMask mask);

struct EnhancementParams {
  uint32_t channel_count = 1;
  bool post_filter = false;
  float post_filter_beta = 0.02f;
  float attenuation_limit_db = 100.0f;
  float min_db_threshold = -10.0f;
  float max_db_erb_threshold = 30.0f;
  float max_db_df_threshold = 20.0f;
  ReduceMask reduce_mask = ReduceMask::kMean;
};

}  // namespace kavo::vi
