// Names of the platform the module is built for, as the room protocol
// reports them: in the room hello's platform identifiers ("linux-x86_64",
// operating system first) and in the CONNECT path ("x86_64-linux",
// architecture first). They follow the build's architecture, so an x86-64
// build never claims to be an Arm one.
#pragma once

#include <string>
#include <string_view>

namespace varn {

inline constexpr std::string_view kPlatformOsName = "linux";

#if defined(__x86_64__)
inline constexpr std::string_view kPlatformArchName = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformArchName = "aarch64";
#else
#error "unsupported architecture: add its name for the room protocol"
#endif

// "linux-x86_64" or "linux-aarch64": the room hello's platform identifier.
inline std::string platform_identifier() {
  return std::string(kPlatformOsName) + "-" + std::string(kPlatformArchName);
}

// "x86_64-linux" or "aarch64-linux": the platform of the CONNECT path.
inline std::string platform_text() {
  return std::string(kPlatformArchName) + "-" + std::string(kPlatformOsName);
}

}  // namespace varn
