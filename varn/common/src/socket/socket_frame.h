// Framing of the messages on a reliable peer socket stream.
//
// After the socket hello the stream carries message after message, each as
// its length in bytes (a MessagePack unsigned integer) followed by exactly
// that many raw bytes. The decoder hands message data on as it arrives, as
// views into the receive buffer, without waiting for whole messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "varn/base/src/result.h"
#include "varn/common/src/datagram/datagram_error.h"
#include "varn/common/src/msgpack/writer.h"

namespace varn {

// The length that opens a message.
struct SocketFrameLength {
  uint64_t bytes = 0;
  friend bool operator==(const SocketFrameLength&, const SocketFrameLength&) = default;
};

// A unit of a socket stream: a message length, or raw bytes of the message
// (all of it or any part).
using SocketFrame = std::variant<SocketFrameLength, std::span<const uint8_t>>;

// Appends `frame`: a length as a MessagePack unsigned integer in its smallest
// form, data bytes unchanged. A sender writes the length of a message, then
// its data. Failures (the writer's buffer limit) stay in the writer's status.
void encode_socket_frame(const SocketFrame& frame, msgpack::MsgpackWriter& out);

// Decoder state of one stream: the data bytes of the current message still
// due (0 when a length is next).
struct SocketFrameReader {
  uint64_t due_bytes = 0;
};

// A malformed length: the marker is not an integer (kTypeMismatch), or the
// integer is negative (kOutOfRange).
struct SocketFrameError {
  ValueReadFailure failure;
  uint8_t marker;
  friend bool operator==(const SocketFrameError&, const SocketFrameError&) = default;
};
// "the type decoded isn't match with the expected one" or "out of range
// integral type conversion attempted".
std::string to_string(const SocketFrameError& error);

struct SocketFrameDecode {
  enum class Kind : uint8_t {
    kNeedMore,  // nothing consumed; call again when more bytes are buffered
    kLength,    // a message of `length` bytes follows
    kData,      // the first `consumed` buffered bytes are message data
  };
  Kind kind = Kind::kNeedMore;
  uint64_t length = 0;  // kLength
  size_t consumed = 0;  // bytes the caller removes from the front of its buffer
  friend bool operator==(const SocketFrameDecode&, const SocketFrameDecode&) = default;
};

// Decodes the next frame from the front of `buffered`. While data of a
// message is due, returns kData of min(due, buffered) bytes (kNeedMore when
// nothing is buffered) and lowers the due count. Otherwise reads a length:
// positive fixint, uint 8-64, or int 8-64 holding a non-negative value;
// kNeedMore until its bytes are all buffered. A failure ends the stream.
// Errors: SocketFrameError for a non-integer marker or a negative length.
Result<SocketFrameDecode, SocketFrameError> decode_socket_frame(SocketFrameReader& reader,
                                                                std::span<const uint8_t> buffered);

}  // namespace varn
