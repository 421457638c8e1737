/*
 * Tests the conversions between Python values and C++ types through an embedded interpreter,
 * checking both converted values and exact exception texts. The fixture's `eval` runs an
 * expression as an assignment to `result` and returns the value. `convert` passes that value to
 * `Converter<T>::from_py` and returns "" on success or the pending error's text, so every refusal
 * can be compared as a string. Case tables pair each expression with its expected output and
 * error. The last tests cover `convert_argument`, which puts an argument name into the message,
 * and `to_py`, whose results are compared with Python's own equality.
 */
#include "python/convert.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "python/testing/interpreter.h"

namespace kavo::py {
namespace {

class ConvertTest : public ::testing::Test {
 protected:
  // Each test stops here when the module failed to load, so no case runs against a missing module.
  void SetUp() override { ASSERT_NE(testing::kavo_module(), nullptr); }

  static Ref eval(const char* expression) {
    // The expression is run as the right-hand side of an assignment; an empty Ref means it raised,
    // and the EXPECT prints that error.
    Ref value = Ref::steal(testing::run(std::string("result = ") + expression));
    EXPECT_TRUE(value) << testing::take_error();
    return value;
  }

  // Converts the value of `expression` to T; returns "" or the error text.
  template <class T>
  static std::string convert(const char* expression, T& out) {
    Ref value = eval(expression);
    // A false return leaves a Python error pending, which take_error reads; a success yields "" so
    // callers compare one string either way.
    return Converter<T>::from_py(value.get(), out) ? "" : testing::take_error();
  }
};

// Only bytes and its subclasses convert; the other buffer types and str are refused with a
// TypeError naming the given type.
TEST_F(ConvertTest, BytesViewTakesOnlyBytes) {
  BytesView view;
  EXPECT_EQ(convert("b'\\x00\\x01\\x02'", view), "");
  // The expected string is built with an explicit length of 3 because it holds a NUL byte, which
  // would end a plain C string.
  EXPECT_EQ(std::string(view.bytes.begin(), view.bytes.end()), std::string("\0\1\2", 3));
  EXPECT_EQ(convert("bytearray(b'x')", view),
            "TypeError: 'bytearray' object is not an instance of 'bytes'");
  EXPECT_EQ(convert("memoryview(b'x')", view),
            "TypeError: 'memoryview' object is not an instance of 'bytes'");
  EXPECT_EQ(convert("'text'", view), "TypeError: 'str' object is not an instance of 'bytes'");
  // Subclasses of bytes are bytes.
  EXPECT_EQ(convert("type('B', (bytes,), {})(b'ab')", view), "");
  // Two bytes show the subclass instance's own contents were read, not an empty default.
  EXPECT_EQ(view.bytes.size(), 2u);
}

// A byte vector takes bytes, bytearray or any sequence of ints in 0..255; str is refused although
// it is a sequence.
TEST_F(ConvertTest, ByteVectors) {
  struct Case {
    const char* expression;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"b'ab'", {'a', 'b'}, ""},
      {"bytearray(b'\\xff')", {0xff}, ""},
      {"[0, 255, 7]", {0, 255, 7}, ""},
      {"(1, 2)", {1, 2}, ""},
      {"[]", {}, ""},
      {"'ab'", {}, "TypeError: Can't extract `str` to `Vec`"},
      {"[256]",
       {},
       "OverflowError: out of range integral type conversion attempted: the value must be in "
       "0..=255, got 256"},
      {"[-1]",
       {},
       "OverflowError: out of range integral type conversion attempted: the value must be in "
       "0..=255, got -1"},
      {"[1.5]", {}, "TypeError: 'float' object cannot be interpreted as an integer"},
      {"42", {}, "TypeError: 'int' object is not an instance of 'Sequence'"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(convert(c.expression, out), c.error) << c.expression;
    // An empty error string marks a successful case; the output is compared only then.
    if (*c.error == 0) {
      EXPECT_EQ(out, c.bytes) << c.expression;
    }
  }
}

// Samples holds the floats plus `beyond_float_peak`, the largest magnitude among finite inputs
// that did not fit in a float.
TEST_F(ConvertTest, FloatLists) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    const char* expression;
    std::vector<float> values;
    const char* error;
    // Defaults to 0.0 so in-range cases can leave it out; it is compared exactly.
    double beyond_float_peak = 0.0;
  };
  const Case cases[] = {
      {"[0.5, -1, 0.1]", {0.5f, -1.0f, 0.1f}, ""},
      {"(0.25, 1)", {0.25f, 1.0f}, ""},
      {"__import__('array').array('f', [0.5, 2])", {0.5f, 2.0f}, ""},
      {"range(3)", {0.0f, 1.0f, 2.0f}, ""},
      // Subclasses are read as a for loop reads them, through their own
      // __iter__, whatever the list itself holds.
      {"type('L', (list,), {'__iter__': lambda s: iter([0.25])})([1, 2])", {0.25f}, ""},
      {"type('T', (tuple,), {'__iter__': lambda s: iter([0.5, 2])})((1,))", {0.5f, 2.0f}, ""},
      {"'0.5'", {}, "TypeError: Can't extract `str` to `Vec`"},
      {"3.0", {}, "TypeError: 'float' object is not an instance of 'Sequence'"},
      {"[0.5, 'x']", {}, "TypeError: must be real number, not str"},
      {"type('L', (list,), {'__iter__': lambda s: iter(['x'])})([1])",
       {},
       "TypeError: must be real number, not str"},
      // Finite values beyond the float range reach the sample guard as loud
      // samples, with the largest magnitude given; infinities as infinities.
      {"[1e39, -1e39, 10**40, 0.5]", {kLargest, -kLargest, kLargest, 0.5f}, "", 1e40},
      {"[-1.7976931348623157e308, 3.4e38]", {-kLargest, 3.4e38f}, "", 1.7976931348623157e308},
      {"[float('inf'), float('-inf')]", {kInfinity, -kInfinity}, ""},
      {"[10**400]", {}, "OverflowError: int too large to convert to float"},
  };
  // In the 1e39 case, 1e39, -1e39 and 10**40 exceed the float maximum and become ±kLargest, and
  // the peak is 1e40, the largest magnitude among them; 10**400 cannot even become a double and is
  // refused.
  for (const Case& c : cases) {
    Samples out;
    EXPECT_EQ(convert(c.expression, out), c.error) << c.expression;
    if (*c.error == 0) {
      EXPECT_EQ(out.values, c.values) << c.expression;
      EXPECT_EQ(out.beyond_float_peak, c.beyond_float_peak) << c.expression;
    }
  }
}

TEST_F(ConvertTest, TextDictAndIntegers) {
  std::string text;
  EXPECT_EQ(convert("'h\\u00e9'", text), "");
  EXPECT_EQ(text, "h\xc3\xa9");
  EXPECT_EQ(convert("b'x'", text), "TypeError: 'bytes' object is not an instance of 'str'");
  // rfind at position 0 can only match at the start, so this checks only the exception type prefix
  // of the message.
  EXPECT_EQ(convert("'\\ud800'", text).rfind("UnicodeEncodeError", 0), 0u);

  Dict dict;
  // A dict subclass is accepted as a dict.
  EXPECT_EQ(convert("type('D', (dict,), {})()", dict), "");
  EXPECT_EQ(convert("[]", dict), "TypeError: 'list' object is not an instance of 'dict'");

  int32_t label = 0;
  EXPECT_EQ(convert("-2**31", label), "");
  // -2**31 is the lowest int32 and converts without error; 2**31 is one past the top.
  EXPECT_EQ(label, INT32_MIN);
  EXPECT_EQ(convert("2**31", label),
            "OverflowError: out of range integral type conversion attempted: the value must be in "
            "-2147483648..=2147483647, got 2147483648");
  // A uint8_t takes 0..255; beyond 64 bits the message begins with the interpreter's own overflow
  // text instead of the range text.
  uint8_t channel = 0;
  EXPECT_EQ(convert("255", channel), "");
  EXPECT_EQ(convert("256", channel),
            "OverflowError: out of range integral type conversion attempted: the value must be in "
            "0..=255, got 256");
  // Beyond 64 bits the interpreter's own text stands first.
  EXPECT_EQ(convert("2**64", channel),
            "OverflowError: int too big to convert: the value must be in 0..=255, got "
            "18446744073709551616");
  // The full 64-bit range converts: 2**64 - 1 lands on UINT64_MAX.
  uint64_t mask = 0;
  EXPECT_EQ(convert("2**64 - 1", mask), "");
  EXPECT_EQ(mask, UINT64_MAX);
}

// Refusals name the argument, and say what was given and what is taken;
// the optional and defaulted forms pass the name on.
TEST_F(ConvertTest, RefusalsNameTheArgumentAndTheCause) {
  // Unlike `convert`, this goes through convert_argument with the name "arg", so messages say "arg
  // must be in" rather than "the value must be in".
  auto named = [](const char* expression, auto& out) {
    Ref value = eval(expression);
    return convert_argument(value.get(), out, "arg") ? "" : testing::take_error();
  };
  uint32_t rate = 0;
  EXPECT_EQ(named("-1", rate),
            "OverflowError: out of range integral type conversion attempted: arg must be in "
            "0..=4294967295, got -1");
  // The optional wrapper passes the argument name on to the inner uint8_t conversion.
  std::optional<uint8_t> channel;
  EXPECT_EQ(named("300", channel),
            "OverflowError: out of range integral type conversion attempted: arg must be in "
            "0..=255, got 300");
  Default<uint64_t, 0> delay;
  // A negative value for an unsigned type carries a different interpreter prefix but the same
  // range suffix.
  EXPECT_EQ(named("-5", delay),
            "OverflowError: can't convert negative int to unsigned: arg must be in "
            "0..=18446744073709551615, got -5");
  EXPECT_EQ(named("2**64", delay),
            "OverflowError: int too big to convert: arg must be in 0..=18446744073709551615, got "
            "18446744073709551616");
  // An int too long for str() is described, not shown.
  EXPECT_EQ(named("10**5000", rate),
            "OverflowError: int too big to convert: arg must be in 0..=4294967295, got an "
            "integer too long to show");
  // A sequence's claimed length is checked before anything is allocated
  // for it; a non-integer stays the interpreter's TypeError.
  const char* huge =
      "type('Huge', (), {'__len__': lambda s: 10**12, '__getitem__': lambda s, i: 0})()";
  // The object claims 10**12 items through __len__; conversion to Samples refuses it with a
  // MemoryError before allocating, and the named form prefixes "arg: ".
  Samples samples;
  EXPECT_EQ(named(huge, samples),
            "MemoryError: arg: the sequence claims 1000000000000 items, more than this machine's "
            "memory can hold as 32-bit floats");
  std::vector<uint8_t> bytes;
  // The unnamed form gives the same refusal without the name, measured in bytes instead of 32-bit
  // floats.
  EXPECT_EQ(convert(huge, bytes),
            "MemoryError: the sequence claims 1000000000000 items, more than this machine's "
            "memory can hold as bytes");
  // A non-integer keeps the interpreter's TypeError, without the argument name or range.
  EXPECT_EQ(named("'x'", rate), "TypeError: 'str' object cannot be interpreted as an integer");
}

// None empties an optional that held 5; an int fills it again.
TEST_F(ConvertTest, OptionalAndResults) {
  std::optional<uint32_t> maybe = 5;
  EXPECT_EQ(convert("None", maybe), "");
  EXPECT_FALSE(maybe.has_value());
  EXPECT_EQ(convert("7", maybe), "");
  EXPECT_EQ(maybe, 7u);

  // to_py of a tuple converts each element: the byte vector becomes bytes, bool becomes True,
  // UINT64_MAX becomes 2**64 - 1.
  Ref tuple = Ref::steal(Converter<std::tuple<std::vector<uint8_t>, bool, uint64_t>>::to_py(
      {std::vector<uint8_t>{1, 2}, true, UINT64_MAX}));
  Ref expected = eval("(b'\\x01\\x02', True, 2**64 - 1)");
  // PyObject_RichCompareBool returns 1 for equal, 0 for unequal and -1 on error, so only 1 passes.
  EXPECT_EQ(PyObject_RichCompareBool(tuple.get(), expected.get(), Py_EQ), 1);
  Ref floats = Ref::steal(Converter<std::vector<float>>::to_py({0.5f, 0.1f}));
  // Floats widen to doubles: 0.1f holds 0.10000000149011612 exactly, so the list compares equal
  // only with that value.
  Ref widened = eval("[0.5, 0.10000000149011612]");
  EXPECT_EQ(PyObject_RichCompareBool(floats.get(), widened.get(), Py_EQ), 1);
}

}  // namespace
}  // namespace kavo::py
