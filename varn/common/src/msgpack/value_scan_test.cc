/*
 * Checks scan_msgpack_value against read_msgpack_value and has_json_form on the same bytes: the
 * same success or error, the same length and the same JSON-form verdict. It also checks that the
 * depth limit counts every level, scalars included, and that only the containers still open count
 * toward it. Finally it walks millions of small values and a header whose count runs past the
 * input.
 */
#include "varn/common/src/msgpack/value_scan.h"

#include <gtest/gtest.h>

#include <vector>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/msgpack/value_writer.h"
#include "varn/common/src/testing/hex.h"

namespace varn::msgpack {
namespace {

using Bytes = std::vector<uint8_t>;

// Puts `levels` one-item fixarrays (0x91) before `inner`: nested(2, {0x01}) is [[1]], whose 1 sits
// at level 3.
Bytes nested(size_t levels, Bytes inner) {
  Bytes out(levels, 0x91);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// The scan tells what the tree reader and has_json_form would: each case
// runs through both and must agree, with trailing bytes left alone.
TEST(ScanMsgpackValue, AgreesWithTheTreeReader) {
  struct Case {
    const char* what;
    const char* hex;
    // No value reads from zero bytes, so 0 is free to mark failure.
    size_t length;  // 0: the read fails
    bool json_form;
  };
  const Case cases[] = {
      {"a fixint and a trailing byte", "0500", 1, true},
      {"str 8 with its data", "d903616263", 5, true},
      {"bin 16 with its data", "c500020102", 5, true},
      {"ext 8 of 2 bytes", "c702050102", 5, true},
      {"fixext 4", "d605010203ff", 6, true},
      {"float 64", "cb3ff8000000000000", 9, true},
      {"[nil, [], {}]", "93c09080", 4, true},
      {"{\"k\": {1: true, -1: 1.5f, \"x\": nil}}", "81a16b8301c3ffca3fc00000a178c0", 15, true},
      {"a nil key", "81c001", 3, false},
      {"a bin key", "81c4016101", 5, false},
      {"an array key", "81910101", 4, false},
      {"an empty map key", "818001", 3, false},
      {"a NaN float 32 key", "81ca7fc0000001", 7, false},
      {"an infinite float 64 key", "81cb7ff000000000000001", 11, false},
      {"a str key that is no UTF-8", "81a1ff01", 4, false},
      {"an ext key", "81d4010101", 5, false},
      {"a bad key deep down", "81a16b91918181c00102", 10, false},
      {"a nil value is fine", "81a16bc0", 4, true},
      {"0xc1 reads as nil", "c1", 1, true},
      {"empty input", "", 0, false},
      {"a length field cut short", "da00", 0, false},
      {"str data complete", "a3616263", 4, true},
      {"str data missing", "a36162", 0, false},
      {"ext type byte missing", "c701", 0, false},
      {"an array missing items", "92c0", 0, false},
      {"a map missing a value", "81a16b", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = varn::testing::from_hex(c.hex);
    size_t consumed = 0;
    auto tree = read_msgpack_value(bytes, &consumed);
    auto scan = scan_msgpack_value(bytes);
    // Both must succeed or both fail; a failure must carry the same error from each.
    ASSERT_EQ(static_cast<bool>(scan), static_cast<bool>(tree));
    if (!tree) {
      EXPECT_EQ(c.length, 0u);
      EXPECT_EQ(varn::testing::error_of(scan), varn::testing::error_of(tree));
      continue;
    }
    EXPECT_EQ(scan->length, c.length);
    // Trailing bytes, as in the first case, must not be counted.
    EXPECT_EQ(scan->length, consumed);
    EXPECT_EQ(scan->json_form, c.json_form);
    EXPECT_EQ(scan->json_form, has_json_form(*tree));
  }
}

// Scalars count as a level too: the top-level value is level 1.
TEST(ScanMsgpackValue, DepthLimitCountsEveryLevel) {
  const MsgValueReadError too_deep{MsgValueReadError::Kind::kDepthLimitExceeded};
  // 1023 wrappers put the leaf at level 1024, the default limit; 1024 wrappers put it at 1025. An
  // empty array leaf (0x90) counts the same as a scalar.
  EXPECT_TRUE(scan_msgpack_value(nested(1023, {0x01})));
  EXPECT_EQ(varn::testing::error_of(scan_msgpack_value(nested(1024, {0x01}))), too_deep);
  EXPECT_TRUE(scan_msgpack_value(nested(1023, {0x90})));
  EXPECT_EQ(varn::testing::error_of(scan_msgpack_value(nested(1024, {0x90}))), too_deep);
  // With a limit of 10, nine wrappers put the leaf at level 10.
  EXPECT_TRUE(scan_msgpack_value(nested(9, {0x01}), 10));
  EXPECT_EQ(varn::testing::error_of(scan_msgpack_value(nested(10, {0x01}), 10)), too_deep);
  // Deep below a long array: the array's level is closed once walked.
  Bytes wide = {0xdc, 0x00, 0x02, 0x91, 0x01};
  Bytes deep = nested(1022, {0x01});
  wide.insert(wide.end(), deep.begin(), deep.end());
  auto wide_scan = scan_msgpack_value(wide);
  ASSERT_RESULT_OK(wide_scan);
  EXPECT_EQ(wide_scan->length, wide.size());
}

// Many small values cost nothing beyond their bytes; a header announcing
// more items than there are bytes runs out of input.
TEST(ScanMsgpackValue, ManyValuesAndLyingHeaders) {
  // The length is the 5 header bytes plus 2^23 nil bytes; with no maps there are no keys, so the
  // value keeps its JSON form.
  Bytes nils = {0xdd, 0x00, 0x80, 0x00, 0x00};  // 2^23 nils
  nils.resize(nils.size() + (size_t{1} << 23), 0xc0);
  auto scan = scan_msgpack_value(nils);
  ASSERT_RESULT_OK(scan);
  EXPECT_EQ(scan->length, nils.size());
  EXPECT_TRUE(scan->json_form);
  // A map32 announcing 2^32 - 1 pairs with nothing after it fails at the first key's marker,
  // without allocating for the announced count.
  EXPECT_EQ(varn::testing::error_of(scan_msgpack_value(varn::testing::from_hex("dfffffffff"))),
            MsgValueReadError{MsgValueReadError::Kind::kMarkerRead});
}

}  // namespace
}  // namespace varn::msgpack
