// The error of loading the voice isolation model: the message shown to the
// caller, and for a wrapped failure of a lower layer its own text.
#pragma once

#include <string>
#include <utility>

#include "varn/base/src/result.h"

namespace kavo::vi {

struct ModelError {
  std::string message;
  std::string cause;  // empty unless a lower layer's error was wrapped

  // The outermost message only: what the effect reports.
  const std::string& text() const { return message; }
  bool operator==(const ModelError&) const = default;
};

template <class T>
using Result = varn::Result<T, ModelError>;

inline varn::Failure<ModelError> model_fail(std::string message, std::string cause = {}) {
  return varn::Fail(ModelError{std::move(message), std::move(cause)});
}

}  // namespace kavo::vi
