#include "varn/client_lib/src/socket/socket_stream_stop.h"

#include <gtest/gtest.h>

namespace varn::client {
namespace {

// The senders' sides (and the test room server) read these codes.
TEST(SocketStreamStop, WireCodes) {
  const std::pair<SocketStreamStop, uint64_t> cases[] = {
      {SocketStreamStop::kLetGo, 0x10c},
      {SocketStreamStop::kOverShare, 0x107},
      {SocketStreamStop::kStalled, 0x107},
      {SocketStreamStop::kIdleBeside, 0x107},
  };
  for (const auto& [why, code] : cases) {
    EXPECT_EQ(stop_code(why), code) << static_cast<int>(why);
  }
}

}  // namespace
}  // namespace varn::client
