#include "varn/common/src/msgpack/cursor.h"

#include <gtest/gtest.h>

#include "varn/common/src/testing/hex.h"

namespace varn::msgpack {
namespace {

using varn::testing::from_hex;

// Each head: its kind, value or length, and where the cursor stands after
// it; every shorter prefix fails, with kMarker only when nothing is left.
// A head of one byte reads the same through the fast path.
TEST(MsgpackCursor, ReadsEachHeadAndRefusesItsTruncatedPrefixes) {
  struct Case {
    const char* hex;
    MarkerKind kind;
    uint64_t n;
    size_t after;
  };
  const Case cases[] = {
      {"7f", MarkerKind::kUint, 0x7f, 1},
      {"cf 0102030405060708", MarkerKind::kUint, 0x0102030405060708, 9},
      {"e0", MarkerKind::kInt, 0xe0, 1},
      {"d1 fffe", MarkerKind::kInt, 0xfffe, 3},
      {"ca 3f800000", MarkerKind::kFloat32, 0x3f800000, 5},
      {"c3", MarkerKind::kBool, 1, 1},
      {"c1", MarkerKind::kNeverUsed, 0, 1},
      {"a3 616263", MarkerKind::kStr, 3, 1},
      {"db 00010000", MarkerKind::kStr, 0x10000, 5},
      {"c5 0100", MarkerKind::kBin, 0x100, 3},
      {"d6 01", MarkerKind::kExt, 4, 1},
      {"c7 02 05", MarkerKind::kExt, 2, 2},
      {"9f", MarkerKind::kArray, 15, 1},
      {"df ffffffff", MarkerKind::kMap, 0xffffffff, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = from_hex(c.hex);
    MsgpackCursor in(bytes);
    auto head = in.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->kind, c.kind);
    EXPECT_EQ(head->n, c.n);
    EXPECT_EQ(in.position(), c.after);
    // The fast path takes exactly the heads the marker holds, and leaves
    // the others where they are.
    MsgpackCursor fast(bytes);
    MsgpackHead marker_head;
    ASSERT_EQ(fast.read_marker_head(marker_head), c.after == 1);
    if (c.after == 1) {
      EXPECT_EQ(marker_head.kind, c.kind);
      EXPECT_EQ(marker_head.n, c.n);
    }
    EXPECT_EQ(fast.position(), c.after == 1 ? 1u : 0u);
    for (size_t cut = 0; cut < c.after; ++cut) {
      auto truncated = MsgpackCursor(std::span(bytes).first(cut)).read_head();
      ASSERT_FALSE(truncated);
      EXPECT_EQ(truncated.error(),
                cut == 0 ? MsgpackReadFailure::kMarker : MsgpackReadFailure::kData);
    }
  }
  MsgpackHead none;
  EXPECT_FALSE(MsgpackCursor({}).read_marker_head(none));
  const auto bytes = from_hex("d3 fffffffffffffffe cb 4000000000000000");
  MsgpackCursor in(bytes);
  EXPECT_EQ(in.read_head()->signed_n(), -2);
  EXPECT_EQ(in.read_head()->float64(), 2.0);
  EXPECT_TRUE(in.at_end());
}

// A skip passes exactly one value from where the cursor stands, however
// deep; any value cut short fails, and so does one holding 0xc1.
TEST(MsgpackCursor, SkipsOneWholeValue) {
  struct Case {
    const char* hex;  // the value, then one byte that is not part of it
  };
  const Case cases[] = {
      {"01 ff"},
      {"92 a1 61 c4 02 0102 ff"},
      {"82 a1 61 91 80 c7 01 05 09 90 ff"},
      {"91 91 91 91 91 91 c0 ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = from_hex(c.hex);
    const size_t length = bytes.size() - 1;
    MsgpackCursor in(bytes);
    ASSERT_TRUE(in.skip_value());
    EXPECT_EQ(in.position(), length);
    for (size_t cut = 0; cut < length; ++cut) {
      MsgpackCursor truncated(std::span<const uint8_t>(bytes).first(cut));
      EXPECT_FALSE(truncated.skip_value()) << cut;
    }
  }
  const auto reserved = from_hex("92 01 c1");
  MsgpackCursor in(reserved);
  auto skipped = in.skip_value();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), MsgpackReadFailure::kTypeMismatch);
}

}  // namespace
}  // namespace varn::msgpack
