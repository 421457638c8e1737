#include "apm_binding/module.h"

#include <gtest/gtest.h>

namespace apm_binding {
namespace {

// The switch travels in the word and the dump, but the module's transient
// suppressor (which would change the audio) is never switched on.
TEST(ModuleConfigTest, TransientSuppressionStaysOff) {
  for (const bool on : {false, true}) {
    const auto config = module_config({.transient_suppression_enabled = on});
    EXPECT_FALSE(config.transient_suppression.enabled);
  }
}

}  // namespace
}  // namespace apm_binding
