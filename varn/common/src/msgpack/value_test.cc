/*
 * Tests MsgValue through its reader and writers. Byte strings go through read_msgpack_value to
 * check kinds, lengths, truncation texts and the depth limit. Trees go through
 * encode_msgpack_value to check header choices and round trips, and through write_value_json to
 * check float formatting, escapes, key rules and partial output on failure. The last tests check
 * debug_string and find. The helpers build string values and maps with ordered, possibly repeated
 * keys.
 */
#include "varn/common/src/msgpack/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "varn/base/src/testing/result_assert.h"
#include "varn/common/src/msgpack/value_reader.h"
#include "varn/common/src/msgpack/value_writer.h"

namespace varn::msgpack {
namespace {

using Bytes = std::vector<uint8_t>;

MsgValue str(std::string s) {
  return MsgValue::string(std::move(s));
}
// Keeps the pairs in the given order, repeats included, since MsgMap is a plain vector of entries.
MsgValue entry_map(std::vector<std::pair<MsgValue, MsgValue>> pairs) {
  MsgMap m;
  for (auto& [k, v] : pairs) m.push_back({std::move(k), std::move(v)});
  return MsgValue::map(std::move(m));
}

// Folds a failed write into "error: " plus its text, so failures compare as strings in the case
// tables.
std::string json_of(const MsgValue& v) {
  std::string out;
  auto r = write_value_json(v, out);
  return r ? out : "error: " + r.error().to_string();
}

// An encoding failure is reported here but still returns whatever bytes were written.
Bytes bytes_of(const MsgValue& v) {
  Bytes out;
  EXPECT_TRUE(encode_msgpack_value(v, out));
  return out;
}

TEST(MsgValueReader, ReadsEveryKind) {
  struct Case {
    const char* what;
    Bytes bytes;
    MsgValue value;
  };
  // Every non-negative integer becomes kUint whatever its marker, so int 8 of 5 and int 64 of 0
  // both give uint. D1 FF 7F is the 16-bit value 0xFF7F read as signed, which is -129. The map
  // case keeps both "a" entries in order and accepts an empty-array key.
  const Case cases[] = {
      {"reserved marker", {0xC1}, MsgValue::nil()},
      {"int 8 of 5", {0xD0, 0x05}, MsgValue::uint(5)},
      {"int 64 of 0", {0xD3, 0, 0, 0, 0, 0, 0, 0, 0}, MsgValue::uint(0)},
      {"negative fixint", {0xFF}, MsgValue::integer(-1)},
      {"int 16", {0xD1, 0xFF, 0x7F}, MsgValue::integer(-129)},
      {"uint 64",
       {0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       MsgValue::uint(UINT64_MAX)},
      {"float 32", {0xCA, 0x3F, 0xC0, 0, 0}, MsgValue::f32(1.5f)},
      {"float 64", {0xCB, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, MsgValue::f64(1.5)},
      {"str with nul", {0xA3, 'a', 0, 'b'}, str(std::string("a\0b", 3))},
      {"str not utf-8", {0xA2, 0xC3, 0x28}, MsgValue::from_str_bytes("\xC3\x28")},
      {"bin", {0xC4, 0x02, 1, 2}, MsgValue::binary({1, 2})},
      {"fixext 1", {0xD4, 0xFF, 0x05}, MsgValue::ext(-1, {5})},
      {"ext 8 empty", {0xC7, 0x00, 0x03}, MsgValue::ext(3, {})},
      {"array", {0x92, 0x01, 0xC0}, MsgValue::array({MsgValue::uint(1), MsgValue::nil()})},
      {"map with repeated and non-string keys",
       {0x83, 0xA1, 'a', 0x01, 0xA1, 'a', 0x02, 0x90, 0xC3},
       entry_map({{str("a"), MsgValue::uint(1)},
                  {str("a"), MsgValue::uint(2)},
                  {MsgValue::array({}), MsgValue::boolean(true)}})},
  };
  for (const auto& c : cases) {
    Bytes bytes = c.bytes;
    bytes.push_back(0xC0);  // a following value is left alone
    size_t consumed = 0;
    auto v = read_msgpack_value(bytes, &consumed);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ(*v, c.value) << c.what << ": " << debug_string(*v);
    // The reader stops at the value's end, so the extra nil byte is not counted.
    EXPECT_EQ(consumed, c.bytes.size()) << c.what;
  }
  // This confirms that the "str not utf-8" case compares against a kInvalidString and not a
  // kString.
  EXPECT_EQ(MsgValue::from_str_bytes("\xC3\x28").kind(), MsgValue::Kind::kInvalidString);
}

TEST(MsgValueReader, TruncationTexts) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // A missing marker byte reports "marker byte": empty input, the second item of a two-item array,
  // or the first item of an array32 announcing 2^32 - 1 items. Missing length or payload bytes
  // report "non-marker bytes": a uint 16 cut after one byte, a fixstr of 3 with 1 data byte, or a
  // str32 with no data at all.
  const Case cases[] = {
      {{}, "I/O error while reading marker byte: failed to fill whole buffer"},
      {{0x92, 0x01}, "I/O error while reading marker byte: failed to fill whole buffer"},
      {{0xCD, 0x01}, "I/O error while reading non-marker bytes: failed to fill whole buffer"},
      {{0xA3, 'a'}, "I/O error while reading non-marker bytes: failed to fill whole buffer"},
      {{0xDD, 0xFF, 0xFF, 0xFF, 0xFF},
       "I/O error while reading marker byte: failed to fill whole buffer"},
      {{0xDB, 0xFF, 0xFF, 0xFF, 0xFF},
       "I/O error while reading non-marker bytes: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto v = read_msgpack_value(c.bytes);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), c.text);
  }
}

// Level 1 is the top-level value; 1024 levels are read, a value at level
// 1025 fails even when it is a scalar.
TEST(MsgValueReader, DepthLimitAtLevel1025) {
  // Even k opens a one-item array and odd k a one-entry map keyed "k", so the depth count is
  // tested through both array items and map values.
  const auto nested = [](size_t containers, Bytes leaf) {
    Bytes bytes;
    for (size_t k = 0; k < containers; ++k) {
      if (k % 2) {
        bytes.insert(bytes.end(), {0x81, 0xA1, 'k'});
      } else {
        bytes.push_back(0x91);
      }
    }
    bytes.insert(bytes.end(), leaf.begin(), leaf.end());
    return bytes;
  };
  EXPECT_TRUE(read_msgpack_value(nested(1023, {0x01})));
  // The leaf's level 1024 is within the limit, so the failure is end of input, not depth.
  auto truncated = read_msgpack_value(nested(1023, {}));
  ASSERT_RESULT_FAILED(truncated);
  EXPECT_EQ(truncated.error().kind, MsgValueReadError::Kind::kMarkerRead);  // not too deep
  EXPECT_TRUE(read_msgpack_value(nested(1023, {0x90})));
  for (uint8_t leaf : {0x01, 0x90}) {
    // 1024 containers put either leaf at level 1025, and the check fails before the leaf is read.
    auto too_deep = read_msgpack_value(nested(1024, {leaf}));
    ASSERT_RESULT_FAILED(too_deep);
    EXPECT_EQ(too_deep.error().to_string(), "depth limit exceeded");
  }
}

TEST(MsgValueWriter, MessagePackBytes) {
  struct Case {
    const char* what;
    MsgValue value;
    Bytes bytes;
  };
  // 200 is above the positive fixint range, so it takes uint 8 (CC). -34 is below the negative
  // fixint range, so it takes int 8 (D0), with 0xDE being -34 in two's complement. Four data bytes
  // fit fixext 4 (D6). Three have no fixext size, so they go to ext 8: the length 3, then the
  // type.
  const Case cases[] = {
      {"200", MsgValue::uint(200), {0xCC, 0xC8}},
      {"-34", MsgValue::integer(-34), {0xD0, 0xDE}},
      {"empty map", MsgValue::map({}), {0x80}},
      {"ext of 4", MsgValue::ext(3, {1, 2, 3, 4}), {0xD6, 0x03, 1, 2, 3, 4}},
      {"ext of 3", MsgValue::ext(3, {1, 2, 3}), {0xC7, 0x03, 0x03, 1, 2, 3}},
      {"float32 stays float32", MsgValue::f32(1.5f), {0xCA, 0x3F, 0xC0, 0, 0}},
      {"invalid string as bin", MsgValue::from_str_bytes("\xC3\x28"), {0xC4, 0x02, 0xC3, 0x28}},
      {"map order kept",
       entry_map({{str("b"), MsgValue::uint(1)}, {str("a"), MsgValue::uint(2)}}),
       {0x82, 0xA1, 'b', 0x01, 0xA1, 'a', 0x02}},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(c.value), c.bytes) << c.what;
}

TEST(MsgValueWriter, MessagePackRoundTrip) {
  // Picks extremes and header boundaries: a 300-byte string needs str 16, 70000 bytes need bin 32,
  // 17 ext bytes need ext 8, and the ext type is -128.
  const MsgValue value = MsgValue::array({
      MsgValue::nil(),
      MsgValue::boolean(false),
      MsgValue::uint(UINT64_MAX),
      MsgValue::integer(INT64_MIN),
      MsgValue::f32(-0.0f),
      MsgValue::f64(1e300),
      str(std::string(300, 'x')),
      MsgValue::binary(Bytes(70000, 1)),
      entry_map({{MsgValue::integer(-3), MsgValue::ext(-128, Bytes(17, 2))},
                 {MsgValue::f64(2.5), MsgValue::array({})}}),
  });
  const Bytes bytes = bytes_of(value);
  auto back = read_msgpack_value(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  // operator== compares floats as numbers, so -0.0f equals 0.0f; only this byte comparison shows
  // the sign survived.
  EXPECT_EQ(bytes_of(*back), bytes);
}

TEST(MsgValueWriter, JsonText) {
  const float f32_nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    MsgValue value;
    std::string json;
  };
  // Each float keeps its own width: f32 0.1 is "0.1" and not the widened double's digits. A whole
  // f64 keeps ".0" up to 1e15 and switches to exponent form at 1e16; small values switch at 1e-6
  // for f64 but at 1e-7 for f32. NaN and infinity become null as values. Control bytes are
  // escaped, while "/", 0x7f and UTF-8 are written raw. Invalid strings and binaries become arrays
  // of byte numbers, and an extension becomes [type,[data]]. Scalar keys are quoted in their value
  // form.
  const Case cases[] = {
      {"event", entry_map({{str("Joined"), entry_map({{str("room_id"), str("r")}})}}),
       R"({"Joined":{"room_id":"r"}})"},
      {"scalars",
       MsgValue::array(
           {MsgValue::nil(), MsgValue::boolean(true), MsgValue::uint(7), MsgValue::integer(-7)}),
       "[null,true,7,-7]"},
      {"float32 0.1", MsgValue::f32(0.1f), "0.1"},
      {"float64 3.0", MsgValue::f64(3.0), "3.0"},
      {"float64 1e15", MsgValue::f64(1e15), "1000000000000000.0"},
      {"float64 1e16", MsgValue::f64(1e16), "1e+16"},
      {"float64 1e21", MsgValue::f64(1e21), "1e+21"},
      {"float64 0.00001", MsgValue::f64(0.00001), "0.00001"},
      {"float64 0.000001", MsgValue::f64(0.000001), "1e-6"},
      {"float32 0.000001", MsgValue::f32(0.000001f), "0.000001"},
      {"float32 0.0000001", MsgValue::f32(0.0000001f), "1e-7"},
      {"NaN and infinity in an array",
       MsgValue::array({MsgValue::f32(f32_nan), MsgValue::f64(-inf)}), "[null,null]"},
      {"escapes", str("\x1f\t\"\\/\x7f\b\f\n\r\xc3\xa9"),
       "\"\\u001f\\t\\\"\\\\/\x7f\\b\\f\\n\\r\xc3\xa9\""},
      {"string with nul", str(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {"invalid string", MsgValue::from_str_bytes("\xC3\x28"), "[195,40]"},
      {"binary", MsgValue::binary({1, 2}), "[1,2]"},
      {"empty binary", MsgValue::binary({}), "[]"},
      {"extension", MsgValue::ext(-1, {5}), "[-1,[5]]"},
      {"empty containers", MsgValue::array({MsgValue::array({}), MsgValue::map({})}), "[[],{}]"},
      {"repeated keys", entry_map({{str("a"), MsgValue::uint(1)}, {str("a"), MsgValue::uint(2)}}),
       R"({"a":1,"a":2})"},
      {"scalar keys",
       entry_map({{MsgValue::uint(7), MsgValue::nil()},
                  {MsgValue::integer(-3), MsgValue::nil()},
                  {MsgValue::boolean(false), MsgValue::nil()},
                  {MsgValue::f32(0.5f), MsgValue::nil()},
                  {MsgValue::f64(1e16), MsgValue::nil()}}),
       R"({"7":null,"-3":null,"false":null,"0.5":null,"1e+16":null})"},
      {"NaN key", entry_map({{MsgValue::f64(std::nan("")), MsgValue::nil()}}),
       "error: float key must be finite (got NaN or +/-inf)"},
      {"array key", entry_map({{MsgValue::array({}), MsgValue::nil()}}),
       "error: key must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.value), c.json) << c.what;
  // Nil, bin, map, ext and non-UTF-8 str keys fail with the same text as an array key.
  for (const MsgValue& key : {MsgValue::nil(), MsgValue::binary({}), MsgValue::map({}),
                              MsgValue::ext(1, {}), MsgValue::from_str_bytes("\xFF")}) {
    EXPECT_EQ(json_of(entry_map({{key, MsgValue::nil()}})), "error: key must be a string");
  }
}

// A failed write stops at once and keeps what it wrote.
TEST(MsgValueWriter, JsonFailureKeepsPartialText) {
  std::string out;
  auto r = write_value_json(
      MsgValue::array({MsgValue::uint(1), entry_map({{MsgValue::nil(), MsgValue::uint(2)}}),
                       MsgValue::uint(3)}),
      out);
  ASSERT_FALSE(r);
  // The nil key fails the write after "{" is out; nothing is closed and the 3 is never written.
  EXPECT_EQ(out, "[1,{");
}

// Every kind in one nested value, as logs and test failures show it.
TEST(MsgValue, DebugString) {
  const MsgValue value = MsgValue::array({
      entry_map({{str("k"), MsgValue::array({MsgValue::nil(), MsgValue::boolean(false)})},
                 {MsgValue::array({MsgValue::uint(1)}), entry_map({})}}),
      MsgValue::uint(7),
      MsgValue::integer(-7),
      MsgValue::f32(1.5f),
      MsgValue::f64(0.25),
      MsgValue::from_str_bytes("\xC3\x28"),
      MsgValue::binary({1, 2}),
      MsgValue::ext(-1, {5}),
      MsgValue::array({}),
  });
  // Maps print "key: value" with any key kind, floats carry their width, and non-UTF-8 strings
  // print as str[bytes] apart from bin[bytes].
  EXPECT_EQ(debug_string(value),
            "[{\"k\": [nil, false], [1]: {}}, 7, -7, f32:1.5, f64:0.25, str[195,40], bin[1,2], "
            "ext-1[5], []]");
}

TEST(MsgValue, FindsStringKeys) {
  MsgValue v = entry_map({{MsgValue::uint(1), str("x")}, {str("peer_id"), MsgValue::uint(4)}});
  ASSERT_NE(v.find("peer_id"), nullptr);
  EXPECT_EQ(*v.find("peer_id")->as_uint(), 4u);
  // find matches keys only, and only string keys: the value "x" under key 1 is not found.
  EXPECT_EQ(v.find("x"), nullptr);
  // A non-map value has no entries, so find gives nullptr.
  EXPECT_EQ(MsgValue::uint(1).find("x"), nullptr);
}

}  // namespace
}  // namespace varn::msgpack
