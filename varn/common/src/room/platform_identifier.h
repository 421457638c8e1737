// The platform identifier a client puts in its room hellos: operating system
// and processor architecture of the build, "linux-x86_64" or
// "linux-aarch64". It follows the build, so an x86-64 build never claims to
// be an Arm one.
#pragma once

#include <string>

#include "varn/common/src/h3/connect_request.h"

namespace varn {

inline std::string room_platform_identifier() {
  return std::string(h3::build_operating_system()) + "-" + std::string(h3::build_architecture());
}

}  // namespace varn
