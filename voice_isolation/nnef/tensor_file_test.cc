/*
 * Checks that files built by dat_of, including a rank-0 scalar, decode to their shape and values.
 * It then breaks a known-good [2, 2] file one byte at a time and checks the reason given for each
 * refusal.
 */
#include "voice_isolation/nnef/tensor_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "voice_isolation/testing/archive_builder.h"

namespace kavo::nnef {
namespace {

using test_archives::Bytes;
using test_archives::dat_of;

TEST(TensorFileTest, ReadsFloats) {
  auto tensor = read_tensor_file(dat_of({2, 3}, {1, 2, 3, 4, 5, -6.5f}));
  ASSERT_TRUE(tensor) << tensor.error().message;
  EXPECT_EQ(tensor->shape, (std::vector<int64_t>{2, 3}));
  EXPECT_THAT(tensor->values, testing::ElementsAre(1, 2, 3, 4, 5, -6.5f));
  auto scalar = read_tensor_file(dat_of({}, {4}));
  ASSERT_TRUE(scalar);
  EXPECT_TRUE(scalar->shape.empty());
}

TEST(TensorFileTest, RefusesBrokenFiles) {
  const Bytes good = dat_of({2, 2}, {1, 2, 3, 4});
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    const char* message;
  };
  // Length 12 declares 12 bytes where [2, 2] needs 16. Extent 3 makes the shape [3, 2], 6 items
  // against 16 bytes. Version byte 2 reads as "2.0".
  for (const Case& c :
       {Case{"magic", 1, 0xEE, "wrong magic"}, Case{"version", 2, 2, "version 2.0 is not 1.0"},
        Case{"rank", 8, 9, "rank 9 above 8"}, Case{"item type", 48, 4, "not 32-bit floats"},
        Case{"bits", 44, 16, "not 32-bit floats"}, Case{"length", 4, 12, "does not match"},
        Case{"extent", 12, 3, "does not match"}}) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    auto tensor = read_tensor_file(bad);
    ASSERT_FALSE(tensor) << c.what;
    EXPECT_THAT(tensor.error().message, testing::HasSubstr(c.message)) << c.what;
  }
  // One byte short still holds a full header but fails the length match; 100 bytes is shorter than
  // the header itself.
  EXPECT_FALSE(read_tensor_file(std::span(good.data(), good.size() - 1)));
  EXPECT_FALSE(read_tensor_file(std::span(good.data(), 100)));
}

}  // namespace
}  // namespace kavo::nnef
