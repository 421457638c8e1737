/*
 * Builds the decode, encode and frame-codec error values and renders each as its display text.
 * Each factory fills a kind plus either a detail text or an expected length, and each to_string
 * switches on the kind to add a fixed prefix or give a fixed text. CodecError::framing turns a
 * MsgpackReadFailure into one of three fixed framing messages.
 */
#include "varn/common/src/msgpack/errors.h"

namespace varn::msgpack {

using Kind = MsgpackDecodeError::Kind;

// The I/O text is kept as given in detail, and to_string puts the marker or data prefix before it.
MsgpackDecodeError MsgpackDecodeError::marker_read(std::string_view io_text) {
  return {Kind::kInvalidMarkerRead, std::string(io_text)};
}
MsgpackDecodeError MsgpackDecodeError::data_read(std::string_view io_text) {
  return {Kind::kInvalidDataRead, std::string(io_text)};
}
MsgpackDecodeError MsgpackDecodeError::type_mismatch(std::string_view marker_name) {
  return {Kind::kTypeMismatch, std::string(marker_name)};
}
MsgpackDecodeError MsgpackDecodeError::out_of_range() {
  return {Kind::kOutOfRange, {}};
}
// Only the expected count is kept, with detail left empty: for example, 3 shows as "array had
// incorrect length, expected 3".
MsgpackDecodeError MsgpackDecodeError::length_mismatch(uint64_t expected) {
  return {Kind::kLengthMismatch, {}, expected};
}
MsgpackDecodeError MsgpackDecodeError::uncategorized(std::string message) {
  return {Kind::kUncategorized, std::move(message)};
}
MsgpackDecodeError MsgpackDecodeError::syntax(std::string message) {
  return {Kind::kSyntax, std::move(message)};
}
MsgpackDecodeError MsgpackDecodeError::utf8(std::string utf8_error_text) {
  return {Kind::kUtf8Error, std::move(utf8_error_text)};
}
MsgpackDecodeError MsgpackDecodeError::depth_limit() {
  return {Kind::kDepthLimitExceeded, {}};
}

// A kind value outside the listed enumerators skips every case and returns the bare detail.
std::string MsgpackDecodeError::to_string() const {
  switch (kind) {
    case Kind::kInvalidMarkerRead:
      return "IO error while reading marker: " + detail;
    case Kind::kInvalidDataRead:
      return "IO error while reading data: " + detail;
    case Kind::kTypeMismatch:
      return "wrong msgpack marker " + detail;
    case Kind::kOutOfRange:
      return "numeric cast found out of range";
    case Kind::kLengthMismatch:
      return "array had incorrect length, expected " + std::to_string(length);
    case Kind::kUncategorized:
      return "uncategorized error: " + detail;
    case Kind::kSyntax:
      // kSyntax shows its message with no prefix, unlike kUncategorized.
      return detail;
    case Kind::kUtf8Error:
      return "string found to be invalid utf8: " + detail;
    case Kind::kDepthLimitExceeded:
      return "depth limit exceeded";
  }
  return detail;
}

std::string MsgpackEncodeError::to_string() const {
  switch (kind) {
    case Kind::kBufferFull:
      return "failed to write whole buffer";
    case Kind::kLengthTooLarge:
      return "value too large for MessagePack";
  }
  // A kind outside the listed enumerators gets the kBufferFull text.
  return "failed to write whole buffer";
}

CodecError CodecError::io(std::string text) {
  return {Kind::kIo, std::move(text)};
}

CodecError CodecError::framing(MsgpackReadFailure failure) {
  switch (failure) {
    case MsgpackReadFailure::kMarker:
      return {Kind::kFraming, "failed to read MessagePack marker"};
    case MsgpackReadFailure::kData:
      return {Kind::kFraming, "failed to read MessagePack data"};
    case MsgpackReadFailure::kTypeMismatch:
      return {Kind::kFraming, "the type decoded isn't match with the expected one"};
  }
  return {Kind::kFraming, "failed to read MessagePack data"};
}

// The writing side reuses the encoder's text, such as "value too large for MessagePack".
CodecError CodecError::framing(const MsgpackEncodeError& error) {
  return {Kind::kFraming, error.to_string()};
}

// For example, a limit of 16777216 gives "MessagePack frame longer than 16777216 bytes".
CodecError CodecError::frame_too_large(size_t limit_bytes) {
  return {Kind::kFraming,
          "MessagePack frame longer than " + std::to_string(limit_bytes) + " bytes"};
}

}  // namespace varn::msgpack
