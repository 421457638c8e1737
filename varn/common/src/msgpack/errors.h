// Error values of the MessagePack codecs.
//
// Their display texts are part of the room protocol's interface (they reach
// room errors and logs verbatim), so they are spelled exactly as peers and
// callers expect, including the two spellings of the I/O texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varn::msgpack {

// Text of the I/O error used when input ends where more bytes were due.
inline constexpr std::string_view kEndOfInputText = "failed to fill whole buffer";

// Failure of a typed reader (records, tagged unions, scalars).
struct MsgpackDecodeError {
  enum class Kind : uint8_t {
    kInvalidMarkerRead,   // input ended where a marker byte was due
    kInvalidDataRead,     // input ended inside length or payload bytes
    kTypeMismatch,        // the reserved marker 0xc1
    kOutOfRange,          // a number that does not fit the target
    kLengthMismatch,      // container element count differs from what was read
    kUncategorized,       // other failure with a message
    kSyntax,              // a typed-reader message ("invalid type: ...", ...)
    kUtf8Error,           // str that is not UTF-8 where text was required
    kDepthLimitExceeded,  // the nesting budget ran out
  };

  Kind kind = Kind::kSyntax;
  // I/O text, marker name, message or UTF-8 error detail, by kind.
  std::string detail;
  // Expected element count of kLengthMismatch.
  uint64_t length = 0;

  static MsgpackDecodeError marker_read(std::string_view io_text = kEndOfInputText);
  static MsgpackDecodeError data_read(std::string_view io_text = kEndOfInputText);
  static MsgpackDecodeError type_mismatch(std::string_view marker_name);
  static MsgpackDecodeError out_of_range();
  static MsgpackDecodeError length_mismatch(uint64_t expected);
  static MsgpackDecodeError uncategorized(std::string message);
  static MsgpackDecodeError syntax(std::string message);
  static MsgpackDecodeError utf8(std::string utf8_error_text);
  static MsgpackDecodeError depth_limit();

  // "IO error while reading marker: ...", "array had incorrect length,
  // expected 3", "depth limit exceeded", the bare message of kSyntax, ...
  std::string to_string() const;
  bool operator==(const MsgpackDecodeError&) const = default;
};

// Failure of the MessagePack writer: the output reached its size limit.
struct MsgpackEncodeError {
  enum class Kind : uint8_t {
    kBufferFull,      // "failed to write whole buffer"
    kLengthTooLarge,  // a str, bin, ext, array or map beyond 2^32 - 1
  };
  Kind kind = Kind::kBufferFull;

  std::string to_string() const;
  bool operator==(const MsgpackEncodeError&) const = default;
};

// Which read of a frame failed, for CodecError's framing texts.
enum class MsgpackReadFailure : uint8_t { kMarker, kData, kTypeMismatch };

// Error of the frame codec of the room stream and the socket streams.
struct CodecError {
  enum class Kind : uint8_t {
    kIo,       // the stream failed or ended inside a value; text unchanged
    kFraming,  // bytes that are no MessagePack value, or a value not writable
  };

  Kind kind = Kind::kIo;
  std::string message;

  static CodecError io(std::string text);
  // "failed to read MessagePack marker", "failed to read MessagePack data",
  // "the type decoded isn't match with the expected one".
  static CodecError framing(MsgpackReadFailure failure);
  // The writing side: shows the encoder's text.
  static CodecError framing(const MsgpackEncodeError& error);
  // "MessagePack frame longer than {limit} bytes".
  static CodecError frame_too_large(size_t limit_bytes);

  const std::string& to_string() const { return message; }
  bool operator==(const CodecError&) const = default;
};

}  // namespace varn::msgpack
