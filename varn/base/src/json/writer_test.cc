// Whole trees as compact JSON: brackets, separators and members in stored
// order at every depth.
#include "varn/base/src/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "varn/base/src/json/reader.h"

namespace varn::json {
namespace {

TEST(JsonWriter, TreesAsCompactText) {
  // Each input is parsed and written again. Whitespace disappears, the repeated key "a" keeps both
  // members in order, and escapes survive the round trip.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[]]", "[[]]"},
      {" [ 1 , -2 , 0.5 , true , false , null , \"a\\nb\" ] ",
       R"([1,-2,0.5,true,false,null,"a\nb"])"},
      {R"({"b": {"c": [[], [{}], {"d": [1, [2, [3]]]}]}, "a": 0, "a": 1})",
       R"({"b":{"c":[[],[{}],{"d":[1,[2,[3]]]}]},"a":0,"a":1})"},
      {R"({"k\"\u0001": "v", "": {"": []}})", R"({"k\"\u0001":"v","":{"":[]}})"},
  };
  for (const auto& [text, json] : cases) {
    auto value = parse_json(text);
    // A failed parse stops the test before the result is dereferenced.
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(to_json(*value), json) << text;
  }
}

TEST(JsonWriter, NonFiniteFloatsAsNullAndAppending) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and negative infinity both come out as null, next to a finite 2.5.
  EXPECT_EQ(to_json(JsonValue::array({JsonValue::number(std::nan("")), JsonValue::number(-inf),
                                      JsonValue::number(2.5)})),
            "[null,null,2.5]");
  std::string out = "x=";
  // append_value appends after existing text and does not replace it.
  append_value(out, JsonValue::object({{"a", JsonValue::integer(-1)}}));
  EXPECT_EQ(out, R"(x={"a":-1})");
}

}  // namespace
}  // namespace varn::json
