/*
 * Tests both JSON conversions against a live interpreter. Python expressions are evaluated,
 * converted to JSON and written as compact text, and parsed JSON text is converted back to Python
 * objects and compared by repr. A failed conversion shows up as the interpreter's formatted
 * exception text, so each expected string pins both the exception type and its message.
 */
#include "python/json_convert.h"

#include <gtest/gtest.h>

#include "python/testing/interpreter.h"
#include "varn/base/src/json/reader.h"
#include "varn/base/src/json/writer.h"

namespace kavo::py {
namespace {

class JsonConvertTest : public ::testing::Test {
 protected:
  // Each case depends on the kavo module being loaded, so a null module stops the test here
  // instead of failing every conversion later.
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }

  static Ref eval(const std::string& expression) {
    // The expression runs as an assignment to `result`. run returns a new reference, stolen here,
    // or null with an exception pending, and that exception's text becomes the failure message.
    Ref value = Ref::steal(testing::run("result = " + expression));
    EXPECT_TRUE(value) << testing::take_error();
    return value;
  }
  // The Python value of `expression` as compact JSON text, or the error.
  static std::string to_json_text(const std::string& expression) {
    Ref value = eval(expression);
    auto json = json_from_py(value.get());
    if (!json) {
      // The conversion's error is raised back into the interpreter so that take_error formats it
      // like any other Python exception, for example "TypeError: unsupported type for JSON:
      // 'set'".
      std::move(json.error()).raise();
      return testing::take_error();
    }
    return varn::json::to_json(*json);
  }
  static std::string repr(PyObject* object) {
    // json_to_py returns a new reference or null with the exception set. Owning it releases the
    // object, and a null turns into the error text instead of a repr.
    Ref owned = Ref::steal(object);
    if (!owned) return testing::take_error();
    Ref text = Ref::steal(PyObject_Repr(owned.get()));
    return PyUnicode_AsUTF8(text.get());
  }
};

TEST_F(JsonConvertTest, PythonObjectsToJson) {
  // The integer cases sit on the range edges: 2**64 - 1 is the largest unsigned value and -2**63
  // the smallest signed one. One past either edge appears in the next test as an OverflowError.
  const std::pair<const char*, const char*> cases[] = {
      {"None", "null"},
      {"True", "true"},
      {"[False, 0, -1]", "[false,0,-1]"},
      {"2**64 - 1", "18446744073709551615"},
      {"-2**63", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"[float('nan'), float('inf')]", "[null,null]"},
      {"'h\\u00e9 \"q\"'", "\"h\xc3\xa9 \\\"q\\\"\""},
      {"(1, [2, {}])", "[1,[2,{}]]"},
      {"{'b': 1, 'a': {'c': None}}", "{\"b\":1,\"a\":{\"c\":null}}"},
      {"{'SendMessage': {'data': [1, 2], 'to': 7}}", "{\"SendMessage\":{\"data\":[1,2],\"to\":7}}"},
      {"type('L', (list,), {})([1])", "[1]"},
      // A subclass's items are those its own __iter__ gives, as json.dumps sees them.
      {"type('L', (list,), {'__iter__': lambda s: iter([2, 3])})([1])", "[2,3]"},
      {"type('T', (tuple,), {'__iter__': lambda s: iter(['x'])})((1,))", "[\"x\"]"},
      {"type('D', (dict,), {})(k='v')", "{\"k\":\"v\"}"},
  };
  for (const auto& [expression, json] : cases) {
    EXPECT_EQ(to_json_text(expression), json) << expression;
  }
}

TEST_F(JsonConvertTest, PythonObjectsWithoutJsonForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"{1: 'x'}", "TypeError: JSON object keys must be str, not 'int'"},
      {"{'a': [b'x']}", "TypeError: unsupported type for JSON: 'bytes'"},
      {"{1, 2}", "TypeError: unsupported type for JSON: 'set'"},
      {"kv.KavoEffectType.Vad", "TypeError: unsupported type for JSON: 'KavoEffectType'"},
      {"2**64", "OverflowError: int too big to convert"},
      {"-2**63 - 1", "OverflowError: can't convert negative int to unsigned"},
  };
  for (const auto& [expression, error] : cases) {
    EXPECT_EQ(to_json_text(expression), error) << expression;
  }
  // A list holding itself ends in the recursion guard, not a crash.
  EXPECT_EQ(to_json_text("(lambda l: (l.append(l), l)[1])([])").rfind("RecursionError", 0), 0u);
}

TEST_F(JsonConvertTest, JsonToPythonObjects) {
  // The expected reprs show that 1e3 and -0 come back as the floats 1000.0 and -0.0, while
  // 18446744073709551615 stays an int. The repeated key "b" keeps its last value 2 but holds its
  // first position, ahead of "a".
  const std::pair<const char*, const char*> cases[] = {
      {"null", "None"},
      {"[true, false]", "[True, False]"},
      {"18446744073709551615", "18446744073709551615"},
      {"-5", "-5"},
      {"1e3", "1000.0"},
      {"-0", "-0.0"},
      {"\"\\u00e9\"", "'\xc3\xa9'"},
      {"{\"b\": 1, \"a\": [{}], \"b\": 2}", "{'b': 2, 'a': [{}]}"},
  };
  for (const auto& [json, expected] : cases) {
    auto value = varn::json::parse_json(json);
    ASSERT_TRUE(value) << json;
    EXPECT_EQ(repr(json_to_py(*value)), expected) << json;
  }
}

}  // namespace
}  // namespace kavo::py
