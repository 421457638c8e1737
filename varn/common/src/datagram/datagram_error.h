// The error of reading a media datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn {

// How reading one MessagePack value of a datagram failed.
enum class ValueReadFailure : uint8_t {
  kMarker,        // "failed to read MessagePack marker": the datagram ended
  kData,          // "failed to read MessagePack data": it ended inside the value
  kTypeMismatch,  // "the type decoded isn't match with the expected one"
  kOutOfRange,    // "out of range integral type conversion attempted" (integers only)
};
std::string_view to_string(ValueReadFailure failure);

// Cheap to copy: every text it shows is a fixed string.
struct DatagramReadError {
  enum class Kind : uint8_t {
    kIo,            // a length ran past the end: "failed to fill whole buffer"
    kInvalid,       // a structural rule broken: `message`
    kNumValueRead,  // reading an integer failed: `failure`
    kValueRead,     // reading another value failed: `failure`
    kInvalidChannel,
  };

  static DatagramReadError truncated() { return {Kind::kIo, {}, kEndOfInput}; }
  static DatagramReadError invalid(std::string_view message) {
    return {Kind::kInvalid, {}, message};
  }
  static DatagramReadError num_value_read(ValueReadFailure failure) {
    return {Kind::kNumValueRead, failure, {}};
  }
  static DatagramReadError value_read(ValueReadFailure failure) {
    return {Kind::kValueRead, failure, {}};
  }
  static DatagramReadError invalid_channel() { return {Kind::kInvalidChannel, {}, {}}; }

  // The text of the I/O error behind truncated reads.
  static constexpr std::string_view kEndOfInput = "failed to fill whole buffer";
  static constexpr std::string_view kTooManyChannels = "too many channels";
  static constexpr std::string_view kOnly3dPosition = "only 3d position supported";
  static constexpr std::string_view kTrailingBytes = "trailing bytes";

  Kind kind;
  ValueReadFailure failure;  // kNumValueRead and kValueRead
  std::string_view message;  // kIo and kInvalid; always a static text

  friend bool operator==(const DatagramReadError&, const DatagramReadError&) = default;
};

// Display text: the I/O error's text, the fixed message, the read failure's
// text, or "invalid channel".
std::string to_string(const DatagramReadError& error);

// The lower error's text: the I/O error behind a value read that ran out of
// input; none otherwise (an I/O error shows its own text and has no source).
std::optional<std::string> source(const DatagramReadError& error);

// Debug form for logs, e.g. `ValueRead(TypeMismatch)`.
std::string debug_string(const DatagramReadError& error);

}  // namespace varn
