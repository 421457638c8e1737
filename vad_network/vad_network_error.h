// The error of the voice activity network library.
#pragma once

#include <cstddef>
#include <string>

namespace vad_network {

// Weight data whose size does not match the layers it is bound to.
struct VadNetworkError {
  size_t expected_bytes = 0;
  size_t actual_bytes = 0;
  friend bool operator==(const VadNetworkError&, const VadNetworkError&) = default;
};

// "weight data has 12 bytes, the network needs 4585"
std::string to_string(const VadNetworkError& error);

}  // namespace vad_network
