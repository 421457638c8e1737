/*
 * Tests the built-in weights and bind_model. The weights' SHA-256 digest must equal the one listed
 * for the weight file in the source tree's checksum file. Each layer view must start at the right
 * bytes and have the right size, and data of a wrong size must fail with an error naming both
 * sizes.
 */
#include "vad_network/model.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vad_network/model_data/rnnoise_weights.h"

namespace vad_network {
namespace {

std::string sha256_hex(std::span<const int8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success and stores the digest length, which is 32 bytes for SHA-256.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char kDigits[] = "0123456789abcdef";
    // The high nibble comes first, so each byte gives two lowercase digits and the whole string
    // has 64.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// The checksum recorded for the weight file in SHA256SUMS beside the data.
std::string recorded_checksum() {
  std::ifstream in(KAVO_SOURCE_DIR "/vad_network/model_data/SHA256SUMS");
  std::string sum, name;
  // Each entry is a checksum followed by a file name, read as whitespace-separated pairs. If the
  // file is absent or has no matching entry, the function returns an empty string, which stops the
  // test at the length assertion.
  while (in >> sum >> name) {
    if (name == "rnnoise_vad_weights.bin") return sum;
  }
  return "";
}

TEST(ModelDataTest, BuiltInWeightsMatchTheRecordedChecksum) {
  const std::string recorded = recorded_checksum();
  ASSERT_EQ(recorded.size(), 64u);
  EXPECT_EQ(sha256_hex(kRnnoiseWeights), recorded);
}

std::vector<int> first(std::span<const int8_t> values, size_t count) {
  return std::vector<int>(values.begin(), values.begin() + count);
}

TEST(ModelTest, BindsEachLayerToItsPartOfTheData) {
  const auto model = bind_model(kRnnoiseWeights);
  ASSERT_TRUE(model);
  EXPECT_EQ(first(model->input.weights, 6), (std::vector<int>{-10, 0, -3, 1, -8, -6}));
  EXPECT_EQ(first(model->input.bias, 6), (std::vector<int>{38, -6, 127, 127, 127, -43}));
  EXPECT_EQ(first(model->recurrent.input_weights, 4), (std::vector<int>{-124, 23, -123, -33}));
  EXPECT_EQ(first(model->recurrent.recurrent_weights, 4), (std::vector<int>{65, 83, 35, 56}));
  EXPECT_EQ(first(model->recurrent.bias, 4), (std::vector<int>{124, 125, -57, -126}));
  EXPECT_EQ(first(model->output.weights, 6), (std::vector<int>{127, 127, 127, 127, 127, 20}));
  EXPECT_EQ(first(model->output.bias, 1), (std::vector<int>{-50}));
  EXPECT_EQ(model->input.weights.size(), 42u * 24);
  EXPECT_EQ(model->recurrent.recurrent_weights.size(), 24u * 72);
  // The output bias ends exactly at the end of the data, so the slices cover all of it.
  EXPECT_EQ(model->output.bias.data() + 1, kRnnoiseWeights.data() + kRnnoiseWeights.size());
}

TEST(ModelTest, RejectsDataOfAnotherSize) {
  for (size_t size : {size_t{0}, kRnnoiseWeightsSize - 1, kRnnoiseWeightsSize + 1}) {
    std::vector<int8_t> data(size);
    const auto model = bind_model(data);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), (VadNetworkError{kRnnoiseWeightsSize, size}));
  }
  EXPECT_EQ(to_string(VadNetworkError{4585, 12}),
            "weight data has 12 bytes, the network needs 4585");
}

}  // namespace
}  // namespace vad_network
