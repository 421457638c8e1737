/*
 * Turns datagram read errors into text, in three forms: a display message, an optional source text
 * for value-read failures caused by running out of input, and a debug form. The display and debug
 * forms both branch on the error kind. For the value-read kinds they add the nested
 * ValueReadFailure, which has its own fixed messages.
 */
#include "varn/common/src/datagram/datagram_error.h"

#include "varn/common/src/position.h"

namespace varn {

std::string_view to_string(ValueReadFailure failure) {
  switch (failure) {
    case ValueReadFailure::kMarker:
      return "failed to read MessagePack marker";
    case ValueReadFailure::kData:
      return "failed to read MessagePack data";
    case ValueReadFailure::kTypeMismatch:
      return "the type decoded isn't match with the expected one";
    case ValueReadFailure::kOutOfRange:
      return "out of range integral type conversion attempted";
  }
  // Reached only for a failure value outside the four enumerators.
  return "unknown read failure";
}

std::string to_string(const DatagramReadError& error) {
  switch (error.kind) {
    case DatagramReadError::Kind::kIo:
    case DatagramReadError::Kind::kInvalid:
      // Only these two kinds carry their own message; the others are described by their failure or
      // a fixed error type.
      return std::string(error.message);
    case DatagramReadError::Kind::kNumValueRead:
    case DatagramReadError::Kind::kValueRead:
      return std::string(to_string(error.failure));
    case DatagramReadError::Kind::kInvalidChannel:
      return std::string(to_string(InvalidChannelError{}));
  }
  return "unknown datagram error";
}

std::optional<std::string> source(const DatagramReadError& error) {
  const bool value_read = error.kind == DatagramReadError::Kind::kNumValueRead ||
                          error.kind == DatagramReadError::Kind::kValueRead;
  // Only a marker or data read failure of a value-read kind counts as running out of input. A type
  // mismatch or an out-of-range value has no source.
  if (value_read &&
      (error.failure == ValueReadFailure::kMarker || error.failure == ValueReadFailure::kData)) {
    return std::string(DatagramReadError::kEndOfInput);
  }
  return std::nullopt;
}

std::string debug_string(const DatagramReadError& error) {
  // The array is indexed by the failure's numeric value, so its order must follow the numeric
  // order of the ValueReadFailure enumerators.
  constexpr std::string_view kFailureNames[] = {"InvalidMarkerRead", "InvalidDataRead",
                                                "TypeMismatch", "OutOfRange"};
  // The failure name is looked up for every kind, including those that don't print it.
  const std::string failure(kFailureNames[static_cast<size_t>(error.failure)]);
  switch (error.kind) {
    case DatagramReadError::Kind::kIo:
      return "IO(" + std::string(error.message) + ")";
    case DatagramReadError::Kind::kInvalid:
      // The Invalid form quotes its message, while the IO form prints its message unquoted.
      return "Invalid(\"" + std::string(error.message) + "\")";
    case DatagramReadError::Kind::kNumValueRead:
      return "NumValueRead(" + failure + ")";
    case DatagramReadError::Kind::kValueRead:
      return "ValueRead(" + failure + ")";
    case DatagramReadError::Kind::kInvalidChannel:
      return "InvalidChannel(InvalidChannelError)";
  }
  return "Unknown";
}

}  // namespace varn
