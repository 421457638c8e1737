// HTTP/3 frames (RFC 9114, section 7): the few this layer speaks, their byte
// encoding and a decoder that reads one frame through a chain cursor.
//
// Every frame but the WebTransport stream-opening frame is a type, a length
// and a payload. The WebTransport frame (type 0x41) is a type and a session
// id with nothing after it: the rest of the stream is the session's data.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/buffer_chain.h"
#include "varn/common/src/h3/header_block.h"
#include "varn/common/src/h3/settings.h"
#include "varn/common/src/h3/varint.h"

namespace varn::h3 {

inline constexpr uint64_t kFrameData = 0x00;
inline constexpr uint64_t kFrameHeaders = 0x01;
inline constexpr uint64_t kFrameSettings = 0x04;
inline constexpr uint64_t kFrameWebTransportBidiStream = 0x41;

// Reserved ("grease") frame types are 0x1f * N + 0x21 (RFC 9114, 7.2.8).
constexpr bool is_reserved_frame_type(uint64_t type) noexcept {
  return type >= 0x21 && (type - 0x21) % 0x1f == 0;
}

struct DataFrame {
  std::vector<uint8_t> payload;
  friend bool operator==(const DataFrame&, const DataFrame&) = default;
};
struct HeadersFrame {
  HeaderBlock block;
  friend bool operator==(const HeadersFrame&, const HeadersFrame&) = default;
};
struct ReservedFrame {
  uint64_t type = 0x21;
  std::vector<uint8_t> payload;
  friend bool operator==(const ReservedFrame&, const ReservedFrame&) = default;
};
struct WebTransportBidiStreamFrame {
  uint64_t session_id = 0;  // below 2^62
  friend bool operator==(const WebTransportBidiStreamFrame&,
                         const WebTransportBidiStreamFrame&) = default;
};

using Frame =
    std::variant<DataFrame, Settings, HeadersFrame, ReservedFrame, WebTransportBidiStreamFrame>;

// The variant name with its content, for logs: "Data(3 bytes)",
// "Settings { ... }", "Headers(PseudoHeaders { ... }, 2 fields)",
// "Reserved(0x21, 3 bytes)", "WebTransportBidiStream(0)".
std::string debug_string(const Frame& frame);

// A frame of a type this layer does not handle; its payload was skipped.
struct UnknownFrame {
  uint64_t type;
  friend bool operator==(const UnknownFrame&, const UnknownFrame&) = default;
};

// Incomplete::needed counts from the first byte of the frame.
using FrameError = std::variant<SettingsError, HeaderError, Incomplete, UnknownFrame>;

// "failed parsing settings(<settings error>)", "failed parsing headers(<header
// error>)", "not enough data in buffer", "unknown frame of type 0x07".
std::string to_string(const FrameError& error);
// The variant name with its content: "Settings(Repeated(51))", "Incomplete(12)"...
std::string debug_string(const FrameError& error);

// Appends the frame's bytes, every varint in its shortest form. Errors:
// kVarintTooLarge when a type, length or session id is 2^62 or more (nothing
// is appended).
Result<void, EncodeError> encode_h3_frame(const Frame& frame, std::vector<uint8_t>& out);

// Decodes one frame at the cursor. Afterwards cursor.consumed() is the number
// of bytes the frame took (for an UnknownFrame too, so a reader can step over
// it); on Incomplete the caller drops the cursor. Errors, with A the bytes
// available at the start:
//   Incomplete(A + 1)  the type or the length/session id is cut off;
//   Incomplete(H + L)  fewer than L payload bytes follow the H header bytes;
//   SettingsError, HeaderError  the payload did not decode;
//   UnknownFrame       any type other than the five above.
// Never fails fatally on any input.
Result<Frame, FrameError> decode_h3_frame(ChainCursor& cursor);

// Reads a frame's type and length without its payload. For type 0x41,
// `length` is the session id and `header_size` is the whole frame.
struct FrameHeader {
  uint64_t type;
  uint64_t length;
  size_t header_size;
};
// Errors: Incomplete(A + 1) as for decode_h3_frame.
Result<FrameHeader, Incomplete> peek_frame_header(const BufferChain& chain);

}  // namespace varn::h3
