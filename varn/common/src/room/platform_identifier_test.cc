#include "varn/common/src/room/platform_identifier.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace varn {
namespace {

TEST(RoomPlatformIdentifier, NamesTheMachineItRunsOn) {
  // The tests run on the architecture they were built for, so the kernel's
  // machine name is an independent witness.
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(room_platform_identifier(), "linux-" + std::string(name.machine));
}

}  // namespace
}  // namespace varn
