// The error of the inference runtime: a message naming what could not be
// read, checked or run.
#pragma once

#include <string>
#include <utility>

#include "varn/base/src/result.h"

namespace kavo::nnef {

struct NnefError {
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const NnefError&) const = default;
};

template <class T>
using Result = varn::Result<T, NnefError>;

inline varn::Failure<NnefError> nnef_fail(std::string message) {
  return varn::Fail(NnefError{std::move(message)});
}

}  // namespace kavo::nnef
