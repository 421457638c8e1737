#include "varn/common/src/platform.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace varn {
namespace {

TEST(Platform, NamesTheMachineItRunsOn) {
  // The tests run on the architecture they were built for, so the kernel's
  // machine name is an independent witness.
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  const std::string machine = name.machine;
  EXPECT_EQ(platform_identifier(), "linux-" + machine);
  EXPECT_EQ(platform_text(), machine + "-linux");
}

}  // namespace
}  // namespace varn
