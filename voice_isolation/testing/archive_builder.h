// Builders of archives for tests: ustar bytes, gzip streams and NNEF tensor
// files, so that tests can make well-formed and broken inputs of any shape.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavo::test_archives {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(const std::string& text);

// A ustar archive of regular files, with the two closing zero blocks.
Bytes tar_of(const std::vector<std::pair<std::string, Bytes>>& members);

// A gzip stream of `data`.
Bytes gzip_of(const Bytes& data);

// An NNEF .dat file of 32-bit floats.
Bytes dat_of(const std::vector<uint32_t>& shape, const std::vector<float>& values);

}  // namespace kavo::test_archives
