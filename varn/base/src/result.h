// Result<T, E>: the value of an operation or the error it failed with.
//
// A small stand-in for C++23 std::expected. Every library has its own error
// type with a display text; operations return Result and callers propagate
// failures by early return:
//
//   auto frame = decode_frame(bytes);
//   if (!frame) return Fail(frame.error());
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace varn {

template <class E>
struct Failure {
  E error;
};

// Fail(e) converts to any Result<T, E> holding the error e.
template <class E>
Failure<std::decay_t<E>> Fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> failure)
      : v_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return assert(has_value()), *std::get_if<0>(&v_); }
  const T& value() const& { return assert(has_value()), *std::get_if<0>(&v_); }
  T&& value() && { return assert(has_value()), std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return assert(!has_value()), *std::get_if<1>(&v_); }
  const E& error() const& { return assert(!has_value()), *std::get_if<1>(&v_); }
  E&& error() && { return assert(!has_value()), std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> failure) : error_(std::move(failure.error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { return assert(!has_value()), *error_; }
  const E& error() const& { return assert(!has_value()), *error_; }
  E&& error() && { return assert(!has_value()), std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace varn
