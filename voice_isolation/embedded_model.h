// The model archive compiled into the module: DeepFilterNet3 converted by
// scripts/df-convert (voice_isolation/model/, with its licence texts).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kavo::vi {

inline constexpr std::string_view kEmbeddedModelName = "DeepFilterNet3_opl.tar.gz";

// The archive's bytes, in the module's read-only data.
std::span<const uint8_t> embedded_model_archive();

}  // namespace kavo::vi
