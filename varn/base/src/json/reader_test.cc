/*
 * Tests the JSON reader by feeding it short texts and comparing each outcome, either "ok", a value
 * or the rendered error with its line and column, against what is expected. Most tests go through
 * parse_json; the skip, integer and record tests drive a JsonReader directly and call finish()
 * afterwards so that trailing text is checked too. The tables fix both the message and the place
 * where reading stopped, so a change in either shows up as a failed case.
 */
#include "varn/base/src/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "varn/base/src/testing/result_assert.h"

namespace varn::json {
namespace {

// Turns a whole-text parse into "ok" or the placed error string, so that success and failure can
// be compared as one string.
std::string parse_outcome(std::string_view text) {
  auto value = parse_json(text);
  return value ? "ok" : value.error().to_string();
}

// Syntax failures with their messages and the places where reading stops.
TEST(JsonReader, SyntaxErrorsAndPositions) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Columns count the bytes read so far. The empty text fails at column 0 because nothing was
  // read, and "[1,2" fails at column 4, its last byte. A leading byte order mark is not
  // whitespace, so it fails at its first byte.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {" \t\r\n[ 1 , {\"k\" : null } ]\n ", "ok"},
      {"\"\\uD83D\\uDE00\\u00e9\\n\"", "ok"},
      {"1e-400", "ok"},
  };
  for (const auto& c : cases) {
    // The text is streamed with a failure so that the failing case can be told apart.
    EXPECT_EQ(parse_outcome(c.text), c.outcome) << c.text;
  }
}

TEST(JsonReader, DepthLimitAt128Levels) {
  // Builds `levels` nested containers that alternate between arrays on even levels and objects
  // holding one key "k" on odd levels, then closes them in reverse with the matching brackets.
  const auto nested = [](size_t levels) {
    std::string text;
    for (size_t k = 0; k < levels; ++k) text += k % 2 ? "{\"k\":" : "[";
    for (size_t k = levels; k-- > 0;) text += k % 2 ? "}" : "]";
    return text;
  };
  // 127 levels fit the budget of 128. At 128 levels the last opener is an object, because 127 is
  // odd. The 64 one-byte arrays and 63 five-byte object openers take 64 + 315 = 379 bytes, so the
  // refused `{` sits at column 380.
  EXPECT_EQ(parse_outcome(nested(127)), "ok");
  EXPECT_EQ(parse_outcome(nested(128)), "recursion limit exceeded at line 1 column 380");
  EXPECT_EQ(parse_outcome(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
}

// Integers that fit 64 bits keep their unsigned or negative kind. One past either end (2^64 or
// -2^63-1), a fraction, an exponent or minus zero gives a float.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    JsonValue value;
  };
  const Case cases[] = {
      {"0", JsonValue::uint(0)},
      {"18446744073709551615", JsonValue::uint(UINT64_MAX)},
      {"18446744073709551616", JsonValue::number(18446744073709551616.0)},
      {"-1", JsonValue::integer(-1)},
      {"-9223372036854775808", JsonValue::integer(INT64_MIN)},
      {"-9223372036854775809", JsonValue::number(-9223372036854775809.0)},
      {"-0", JsonValue::number(-0.0)},
      {"1.0", JsonValue::number(1.0)},
      {"1e3", JsonValue::number(1000.0)},
      {"0.1", JsonValue::number(0.1)},
      {"2.2250738585072011e-308", JsonValue::number(2.2250738585072011e-308)},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value) << c.text;
    // The kind is checked on its own before the whole value is compared.
    EXPECT_EQ(value->kind(), c.value.kind()) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
  // Minus zero is checked through its sign bit, because as a double -0.0 compares equal to 0.0.
  auto minus_zero = parse_json("-0");
  ASSERT_RESULT_OK(minus_zero);
  EXPECT_TRUE(std::signbit(*minus_zero->as_float()));
}

TEST(JsonReader, ObjectsKeepDocumentOrderAndDuplicates) {
  auto value = parse_json(R"({"b":1,"a":2,"b":3,"s":"x\u0000y"})");
  ASSERT_TRUE(value);
  const auto& members = *value->as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(*members[2].value.as_uint(), 3u);
  EXPECT_EQ(*members[3].value.as_string(), std::string("x\0y", 3));
  EXPECT_EQ(*value->find("b")->as_uint(), 1u);

  const JsonValue sorted = sorted_unique(std::move(*value));
  const auto& unique = *sorted.as_object();
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0].key, "a");
  EXPECT_EQ(unique[1].key, "b");
  EXPECT_EQ(*unique[1].value.as_uint(), 3u);
}

// Skipped values are not depth-limited and need not be UTF-8, but their
// syntax is checked.
TEST(JsonReader, SkipValue) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // 100000 levels pass because skip_value is iterative and takes no depth units.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // Skipping differs from read_value. A lone surrogate escape and a non-UTF-8 byte pass, "[1,]"
  // reports "expected value" rather than "trailing comma", and a bare "-" reports "invalid number"
  // rather than EOF.
  const Case cases[] = {
      {deep, "ok"},
      {R"({"a":[1,{"b":null}],"c":"\uDC00"})", "ok"},
      {"\"\xFF\"", "ok"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"-", "invalid number at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    auto skipped = reader.skip_value();
    // finish runs only after a successful skip, so the first error is the one reported.
    if (skipped) skipped = reader.finish();
    EXPECT_EQ(skipped ? "ok" : skipped.error().to_string(), c.outcome) << c.text.substr(0, 40);
  }
}

TEST(JsonReader, TypedIntegers) {
  struct Case {
    std::string text;
    std::string u32;
  };
  // A scalar of the wrong kind is placed after the bytes of that value ("1.0" at column 3). The
  // array case is placed at column 0, and an out-of-range integer reports "invalid value" rather
  // than "invalid type".
  const Case cases[] = {
      {"4294967295", "4294967295"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3"},
      {"[7]", "invalid type: sequence, expected u32 at line 1 column 0"},
      {"null", "invalid type: unit value, expected u32 at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    auto v = reader.read_u32();
    EXPECT_EQ(v ? std::to_string(*v) : v.error().to_string(), c.u32) << c.text;
  }
}

// A record with one required and one optional field, in both forms.
TEST(JsonReader, RecordForms) {
  // "masks" is required and "reset" optional. A min_array_length of 1 lets the array form "[3]"
  // omit "reset".
  static constexpr JsonField kFields[] = {{"masks"}, {"reset", true}};
  static constexpr JsonRecord kRecord{"struct variant Call::SetChannelMasks",
                                      "struct variant Call::SetChannelMasks with 2 elements",
                                      kFields, 1};
  // The callback is given the field's index and reads the matching typed value. The caller's
  // defaults stand for any field that is not read.
  const auto read = [](std::string_view text) -> std::string {
    JsonReader reader(text);
    uint64_t masks = 0;
    bool reset = false;
    auto r =
        reader.read_record(kRecord, [&](size_t field, JsonReader& in) -> Result<void, JsonError> {
          if (field == 0) {
            auto v = in.read_u64();
            if (!v) return Fail(v.error());
            masks = *v;
          } else {
            auto v = in.read_bool();
            if (!v) return Fail(v.error());
            reset = *v;
          }
          return {};
        });
    // finish runs only when the record read succeeds, so "trailing characters" is checked on
    // complete records alone.
    if (r) r = reader.finish();
    if (!r) return r.error().to_string();
    return std::to_string(masks) + (reset ? " reset" : "");
  };
  struct Case {
    std::string text;
    std::string outcome;
  };
  // A duplicate key fails at the closing quote of its second copy (column 18). A missing field is
  // only known at the closing brace (column 14). An extra array element fails at its first byte
  // (column 9). An unknown key's value is skipped whatever its depth.
  const Case cases[] = {
      {R"({"masks":3})", "3"},
      {R"({"reset":true,"masks":3})", "3 reset"},
      {R"({"x":[[[{"deep":1}]]],"masks":3})", "3"},
      {R"({"masks":3,"masks":4})", "duplicate field `masks` at line 1 column 18"},
      {R"({"reset":false})", "missing field `masks` at line 1 column 14"},
      {R"([3])", "3"},
      {R"([3,true])", "3 reset"},
      {R"([])",
       "invalid length 0, expected struct variant Call::SetChannelMasks with 2 elements "
       "at line 1 column 1"},
      {R"([3,true,1])",
       "trailing characters, expected struct variant Call::SetChannelMasks with 2 elements at "
       "line 1 column 9"},
      {R"({"masks":3,})", "trailing comma at line 1 column 12"},
      {R"({"reset":null,"masks":3})",
       "invalid type: unit value, expected a boolean at line 1 column 13"},
      {R"("x")",
       "invalid type: string \"x\", expected struct variant Call::SetChannelMasks at line 1 "
       "column 3"},
      {R"({"masks" 3})", "expected `:` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.text), c.outcome) << c.text;
  }
}

TEST(JsonReader, ErrorWithoutPlaceShowsMessageOnly) {
  EXPECT_EQ((JsonError{"missing field `alg`", 0, 0}).to_string(), "missing field `alg`");
}

}  // namespace
}  // namespace varn::json
