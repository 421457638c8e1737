/*
 * Builds the mismatch message from both byte counts, actual first, in plain decimal.
 */
#include "vad_network/vad_network_error.h"

namespace vad_network {

std::string to_string(const VadNetworkError& error) {
  return "weight data has " + std::to_string(error.actual_bytes) + " bytes, the network needs " +
         std::to_string(error.expected_bytes);
}

}  // namespace vad_network
