/*
 * Checks the MessagePack bytes encode_position writes in both record forms, and the JSON decoding
 * of positions with the exact message for each malformed input. The decoding cases cover key
 * order, mixed coordinate forms, skipped extra keys, array form and whitespace.
 */
#include "varn/common/src/position_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn/common/src/testing/hex.h"

namespace varn {
namespace {

using testing::from_hex;
using testing::to_hex;

// Channel comes first here, unlike Position's field order, and coordinates are raw sixteenths.
Position at(uint8_t channel, int32_t x, int32_t y, int32_t z) {
  return Position{{x}, {y}, {z}, channel};
}

// In map form, a1, a4 and a7 are MessagePack string headers of lengths 1, 4 and 7 before each
// name. In array form, 94 opens the four-element position and each 91 opens a one-element
// coordinate. Integers take their smallest encoding: d2 for INT32_MIN, cd 01 2c for 300, ce for
// INT32_MAX as unsigned 32-bit, and fixints such as 10, ff and 3f.
TEST(PositionWire, WritesRecordsInBothForms) {
  const struct {
    Position position;
    msgpack::RecordForm form;
    const char* hex;
  } cases[] = {
      {at(3, 16, -1, 0), msgpack::RecordForm::kMap,
       "84 a1 \"x\" 81 a4 \"bits\" 10 a1 \"y\" 81 a4 \"bits\" ff a1 \"z\" 81 a4 \"bits\" 00 "
       "a7 \"channel\" 03"},
      {at(63, INT32_MIN, 300, INT32_MAX), msgpack::RecordForm::kArray,
       "94 91 d2 80 00 00 00 91 cd 01 2c 91 ce 7f ff ff ff 3f"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    msgpack::MsgpackWriter writer(out, c.form);
    encode_position(c.position, writer);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(to_hex(out), to_hex(from_hex(c.hex)));
  }
}

TEST(PositionWire, ReadsJsonPositions) {
  const struct {
    const char* json;
    Position position;
  } cases[] = {
      {R"({"x":{"bits":16},"y":{"bits":-40},"z":{"bits":0},"channel":63})", at(63, 16, -40, 0)},
      {R"({"channel":2,"z":[5],"y":{"bits":1},"x":[-2147483648]})", at(2, INT32_MIN, 1, 5)},
      {R"({"x":[0],"y":[0],"z":[0],"channel":0,"extra":{"deep":[1,{"a":null}]}})", at(0, 0, 0, 0)},
      {R"([{"bits":1},[2],{"bits":2147483647},7])", at(7, 1, 2, INT32_MAX)},
      {" { \"x\" : [ 1 ] , \"y\":[2],\"z\":[3],\"channel\":1 } ", at(1, 1, 2, 3)},
  };
  for (const auto& c : cases) {
    json::JsonReader in(std::string_view(c.json));
    auto position = decode_position_json(in);
    ASSERT_TRUE(position) << c.json << ": " << position.error().to_string();
    EXPECT_EQ(*position, c.position) << c.json;
  }
}

// Channel 256 exceeds u8 and gets the range message, while 64 and 255 fit u8 and are refused as
// invalid channels. 1.0 is refused by the u64 read. A bare 5 for x is not an object, so it reaches
// the common record reader and fails its type check against struct Coordinate.
TEST(PositionWire, RefusesMalformedJsonPositions) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"x":[0],"y":[0],"z":[0],"channel":64})", "invalid channel"},
      {R"({"x":[0],"y":[0],"z":[0],"channel":255})", "invalid channel"},
      {R"({"x":[0],"y":[0],"z":[0],"channel":256})", "invalid value: integer `256`, expected u8"},
      {R"({"x":[0],"y":[0],"z":[0],"channel":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"x":[0],"y":[0],"z":[0]})", "missing field `channel`"},
      {R"({"x":[0],"x":[0],"y":[0],"z":[0],"channel":0})", "duplicate field `x`"},
      {R"([[0],[0],[0]])", "invalid length 3, expected struct Position with 4 elements"},
      {R"([[0],[0],[0],0,0])", "trailing characters, expected struct Position with 4 elements"},
      {R"({"x":{"bits":1,"other":2},"y":[0],"z":[0],"channel":0})",
       "unknown field `other`, expected `bits`"},
      {R"({"x":{"bit":1},"y":[0],"z":[0],"channel":0})", "unknown field `bit`, expected `bits`"},
      {R"({"x":{"bits":1,"bits":2},"y":[0],"z":[0],"channel":0})", "duplicate field `bits`"},
      {R"({"x":{},"y":[0],"z":[0],"channel":0})", "missing field `bits`"},
      {R"({"x":[],"y":[0],"z":[0],"channel":0})",
       "invalid length 0, expected struct Coordinate with 1 element"},
      {R"({"x":[1,2],"y":[0],"z":[0],"channel":0})",
       "trailing characters, expected struct Coordinate with 1 element"},
      {R"({"x":{"bits":2147483648},"y":[0],"z":[0],"channel":0})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"x":5,"y":[0],"z":[0],"channel":0})",
       "invalid type: integer `5`, expected struct Coordinate"},
      {R"(true)", "invalid type: boolean `true`, expected struct Position"},
  };
  for (const auto& c : cases) {
    json::JsonReader in(std::string_view(c.json));
    auto position = decode_position_json(in);
    ASSERT_FALSE(position) << c.json;
    EXPECT_EQ(position.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace varn
