/*
 * Encodes socket stream frames and decodes them incrementally. Encoding writes a length as an
 * unsigned integer or copies data bytes through. Decoding either passes on buffered bytes of the
 * current message or parses the next length, recording in the reader how many data bytes are due.
 */
#include "varn/common/src/socket/socket_frame.h"

#include <algorithm>

#include "varn/common/src/datagram/value_cursor.h"

namespace varn {

std::string to_string(const SocketFrameError& error) {
  return std::string(to_string(error.failure));
}

void encode_socket_frame(const SocketFrame& frame, msgpack::MsgpackWriter& out) {
  if (const auto* length = std::get_if<SocketFrameLength>(&frame)) {
    out.write_uint(length->bytes);
  } else {
    out.write_raw(std::get<std::span<const uint8_t>>(frame));
  }
}

Result<SocketFrameDecode, SocketFrameError> decode_socket_frame(SocketFrameReader& reader,
                                                                std::span<const uint8_t> buffered) {
  using Kind = SocketFrameDecode::Kind;
  if (buffered.empty()) return SocketFrameDecode{};
  if (reader.due_bytes > 0) {
    // Data never runs past the message's end: with 6 due and 9 buffered, 6 are handed on and the
    // other 3 wait for the next call.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(reader.due_bytes, buffered.size()));
    reader.due_bytes -= n;
    return SocketFrameDecode{Kind::kData, 0, n};
  }

  ValueCursor cursor(buffered);
  auto length = cursor.read_integer();
  if (!length) {
    // Only a non-integer marker is an error here; any other read failure is taken as a length
    // whose bytes are still arriving.
    if (length.error() == ValueReadFailure::kTypeMismatch) {
      return Fail(SocketFrameError{ValueReadFailure::kTypeMismatch, buffered[0]});
    }
    return SocketFrameDecode{};  // the length is not complete yet
  }
  if (length->negative) return Fail(SocketFrameError{ValueReadFailure::kOutOfRange, buffered[0]});
  reader.due_bytes = length->unsigned_value;
  return SocketFrameDecode{Kind::kLength, length->unsigned_value, cursor.position()};
}

}  // namespace varn
