// Assertions on a Result for tests. A test that goes on with a result's
// value or error asserts first which one it holds: value() and error() on
// the other alternative hit an assert that aborts the whole test binary and
// hides every later result, where these fail the one test and show why.
//
//   auto frame = decode(bytes);
//   ASSERT_RESULT_OK(frame);     // fails with the error's display text
//   EXPECT_EQ(frame->size, 3u);
//
//   auto refused = decode(truncated);
//   ASSERT_RESULT_FAILED(refused);
//   EXPECT_EQ(refused.error().kind, DecodeError::Kind::kTruncated);
//
//   EXPECT_EQ(error_of(decode(truncated)), expected_error);
//
//   ASSERT_RESULT_OK_AND_ASSIGN(const Bytes sealed, seal(key, text));
//
// Give them a variable (the argument is named more than once); like every
// ASSERT_, they return from the test function.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace varn::testing {

// The display text of an error of any of the libraries: its to_string (free
// or member), its text(), or what operator<< writes.
template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { to_string(error); }) {
    return std::string(to_string(error));
  } else if constexpr (requires { error.to_string(); }) {
    return std::string(error.to_string());
  } else if constexpr (requires { error.text(); }) {
    return std::string(error.text());
  } else if constexpr (requires(std::ostream & out) { out << error; }) {
    std::ostringstream out;
    out << error;
    return out.str();
  } else {
    return "an error without display text";
  }
}

// The display text of the error a result holds; empty for a value.
template <class R>
std::string error_text_of(const R& result) {
  return result ? std::string() : error_text(result.error());
}

// The error a result holds, none when it holds a value, for comparing an
// error in one expression: EXPECT_EQ(error_of(decode(bad)), expected) fails
// on a value instead of aborting.
template <class R>
auto error_of(R&& result) -> std::optional<std::decay_t<decltype(result.error())>> {
  if (result) return std::nullopt;
  return std::forward<R>(result).error();
}

}  // namespace varn::testing

#define ASSERT_RESULT_OK(result) \
  ASSERT_TRUE((result).has_value()) << "error: " << ::varn::testing::error_text((result).error())

#define ASSERT_RESULT_FAILED(result) ASSERT_FALSE((result).has_value()) << "holds a value"

// Declares or assigns `lhs` from the value of the result the expression after
// it gives, after asserting that it holds one: for a value the test takes in
// one step. The expression may hold commas (braced arguments).
#define ASSERT_RESULT_OK_AND_ASSIGN(lhs, ...) \
  VARN_RESULT_OK_AND_ASSIGN_(VARN_RESULT_CONCAT_(varn_result_, __LINE__), lhs, __VA_ARGS__)

#define VARN_RESULT_OK_AND_ASSIGN_(result, lhs, ...) \
  auto result = (__VA_ARGS__);                       \
  ASSERT_RESULT_OK(result);                          \
  lhs = std::move(result).value()

#define VARN_RESULT_CONCAT_(a, b) VARN_RESULT_CONCAT_IMPL_(a, b)
#define VARN_RESULT_CONCAT_IMPL_(a, b) a##b
